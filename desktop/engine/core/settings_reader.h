// The one strict reader of the core's JSON configuration: every member of an object must be
// read or explicitly ignored, types are checked, and the first fault names its path.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "core/config.h"
#include "jsonx/jsonx.h"

namespace orv::core {

// Reads one object's members, remembering the first fault and which members were looked at,
// so that every member the core does not know is refused.
class Reader {
 public:
  Reader(jsonx::Object o, std::string path, std::string* err)
      : o_(std::move(o)), path_(std::move(path)), err_(err) {}

  bool Has(std::string_view k) const { return o_ && o_->find(k) != o_->end(); }
  jsonx::Value Get(std::string_view k) {
    seen_.insert(std::string(k));
    if (!o_) return jsonx::Value();
    auto it = o_->find(k);
    return it == o_->end() ? jsonx::Value() : it->second;
  }
  void Fail(std::string_view k, std::string_view what) {
    if (err_->empty()) *err_ = fmt::format("{}: {}", Path(k), what);
  }
  std::string Path(std::string_view k) const {
    if (k.empty()) return path_;
    return path_.empty() ? std::string(k) : fmt::format("{}.{}", path_, k);
  }
  void Ignore(std::string_view k) { seen_.insert(std::string(k)); }

  std::string Str(std::string_view k, std::string def = "") {
    jsonx::Value v = Get(k);
    if (v.is_null()) return def;
    if (!v.is_string()) {
      Fail(k, "must be a string");
      return def;
    }
    return *v.as_string();
  }
  bool Bool(std::string_view k, bool def = false) {
    jsonx::Value v = Get(k);
    if (v.is_null()) return def;
    if (!v.is_bool()) {
      Fail(k, "must be a boolean");
      return def;
    }
    return *v.as_bool();
  }
  int64_t Int(std::string_view k, int64_t def, int64_t lo, int64_t hi) {
    jsonx::Value v = Get(k);
    if (v.is_null()) return def;
    std::optional<double> d;
    if (v.is_string()) {
      const std::string& s = *v.as_string();
      if (!s.empty() && std::all_of(s.begin(), s.end(), ::isdigit) && s.size() < 12)
        d = std::stod(s);
    } else {
      d = jsonx::number(v);
    }
    if (!d || std::floor(*d) != *d || *d < double(lo) || *d > double(hi)) {
      Fail(k, fmt::format("must be an integer from {} to {}", lo, hi));
      return def;
    }
    return int64_t(*d);
  }
  // A string or an array of strings.
  std::vector<std::string> Strings(std::string_view k) {
    jsonx::Value v = Get(k);
    std::vector<std::string> out;
    if (v.is_null()) return out;
    if (v.is_string()) {
      out.push_back(*v.as_string());
      return out;
    }
    jsonx::Array a = jsonx::Arr(v);
    if (!a) {
      Fail(k, "must be an array of strings");
      return out;
    }
    for (const jsonx::Value& e : *a) {
      if (!e.is_string()) {
        Fail(k, "must be an array of strings");
        return {};
      }
      out.push_back(*e.as_string());
    }
    return out;
  }
  // Scalar text of a number or a string ("53", "1000-2000").
  std::string ScalarText(std::string_view k, bool* present) {
    jsonx::Value v = Get(k);
    *present = !v.is_null();
    if (v.is_null()) return "";
    if (v.is_string() || v.is_number()) return jsonx::scalarText(v);
    Fail(k, "must be a number or a string");
    return "";
  }
  jsonx::Object Obj(std::string_view k) {
    jsonx::Value v = Get(k);
    if (v.is_null()) return nullptr;
    jsonx::Object o = jsonx::Obj(v);
    if (!o) Fail(k, "must be an object");
    return o;
  }
  jsonx::Array Arr(std::string_view k) {
    jsonx::Value v = Get(k);
    if (v.is_null()) return nullptr;
    jsonx::Array a = jsonx::Arr(v);
    if (!a) Fail(k, "must be an array");
    return a;
  }
  // Refuses every member that was not read.
  void Finish() {
    if (!o_) return;
    for (const auto& [k, v] : *o_) {
      if (!seen_.count(k)) {
        Fail(k, "is not supported by this core");
        return;
      }
    }
  }
  bool ok() const { return err_->empty(); }
  // The members not read so far, in key order.
  std::vector<std::string> Unread() const {
    std::vector<std::string> out;
    if (!o_) return out;
    for (const auto& [k, v] : *o_)
      if (!seen_.count(k)) out.push_back(k);
    return out;
  }

 private:
  jsonx::Object o_;
  std::string path_;
  std::string* err_;
  std::set<std::string> seen_;
};

// "tcpSettings" and "rawSettings" of a "streamSettings" object (core/transport/transport.cpp).
void LoadTcpSettings(Reader& stream_settings, std::string* err);

// The members every outbound has, whatever its protocol: "tag", "protocol", "mux",
// "proxySettings", "sendThrough" and "streamSettings"."sockopt". The rest of
// "streamSettings" belongs to the protocol's loader.
void LoadOutboundCommon(Reader& r, OutboundConfig& out, std::string* err);

}  // namespace orv::core
