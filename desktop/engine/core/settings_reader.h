// A strict reader of one JSON object for the proxy protocols' settings: every member must be
// read or explicitly ignored, types are checked, and the first fault names its path.
#pragma once

#include <fmt/format.h>

#include <set>
#include <string>

#include "jsonx/jsonx.h"

namespace orv::core {

class ProtoReader {
 public:
  ProtoReader(jsonx::Object o, std::string path, std::string* err)
      : o_(std::move(o)), path_(std::move(path)), err_(err) {}

  std::string Path(std::string_view k) const {
    if (k.empty()) return path_;
    return path_.empty() ? std::string(k) : fmt::format("{}.{}", path_, k);
  }
  void Fail(std::string_view k, std::string_view what) {
    if (err_->empty()) *err_ = fmt::format("{}: {}", Path(k), what);
  }
  bool ok() const { return err_->empty(); }
  bool Has(std::string_view k) const { return o_ && o_->find(k) != o_->end(); }
  void Ignore(std::string_view k) { seen_.insert(std::string(k)); }
  jsonx::Value Get(std::string_view k) {
    Ignore(k);
    if (!o_) return {};
    auto it = o_->find(k);
    return it == o_->end() ? jsonx::Value() : it->second;
  }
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
    std::optional<double> d = v.is_string() ? std::nullopt : jsonx::number(v);
    if (v.is_string()) {
      const std::string& s = *v.as_string();
      if (!s.empty() && s.size() < 12 && s.find_first_not_of("0123456789") == std::string::npos)
        d = std::stod(s);
    }
    if (!d || double(int64_t(*d)) != *d || *d < double(lo) || *d > double(hi)) {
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
    if (v.is_string()) return {*v.as_string()};
    jsonx::Array a = jsonx::Arr(v);
    for (size_t i = 0; a && i < a->size(); ++i) {
      if (!(*a)[i].is_string()) break;
      out.push_back(*(*a)[i].as_string());
    }
    if (!a || out.size() != a->size()) Fail(k, "must be an array of strings");
    return out;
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
  void Finish() {
    if (!o_) return;
    for (const auto& [k, v] : *o_)
      if (!seen_.count(k)) {
        Fail(k, "is not supported by this core");
        return;
      }
  }

 private:
  jsonx::Object o_;
  std::string path_;
  std::string* err_;
  std::set<std::string, std::less<>> seen_;
};

}  // namespace orv::core
