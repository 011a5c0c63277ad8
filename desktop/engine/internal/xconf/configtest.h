// Helpers of the configuration builders' tests: JSON fixtures in, canonical Marshal text out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonx/jsonx.h"
#include "settings/settings.h"

namespace orv::xconf::configtest {

// Members that many expected texts repeat; "$NAME" in a fixture stands for them.
inline constexpr std::string_view kSockopt =
    R"({"tcpKeepAliveIdle":30,"tcpKeepAliveInterval":15,"tcpUserTimeout":15000,)"
    R"("tcpNoDelay":true,"happyEyeballs":{"tryDelayMs":250,"prioritizeIPv6":false}})";
inline constexpr std::string_view kPolicy =
    R"({"system":{"statsOutboundUplink":true,"statsOutboundDownlink":true},)"
    R"("levels":{"0":{"handshake":8,"connIdle":180,"uplinkOnly":2,"downlinkOnly":5}}})";
inline constexpr std::string_view kLog = R"({"loglevel":"warning","access":"none","dnsLog":false})";
inline constexpr std::string_view kSniff =
    R"({"enabled":true,"destOverride":["http","tls","quic"],"routeOnly":false})";

inline std::string Expand(std::string_view text) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kSubs = {
      {"$SOCKOPT", kSockopt}, {"$POLICY", kPolicy}, {"$LOG", kLog}, {"$SNIFF", kSniff}};
  std::string out(text);
  for (const auto& [name, value] : kSubs) {
    for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at)) {
      out.replace(at, name.size(), value);
      at += value.size();
    }
  }
  return out;
}

// A fixture object; a broken fixture fails the test that uses it.
inline jsonx::Object J(std::string_view text) {
  auto r = jsonx::ParseObject(Expand(text));
  if (!r.ok()) {
    ADD_FAILURE() << "bad fixture: " << r.error().message() << "\n" << text;
    return jsonx::MakeObj();
  }
  return *r;
}

// The Marshal text of a fixture: key order and spacing of the literal do not matter.
inline std::string Canon(std::string_view text) {
  auto r = jsonx::Parse(Expand(text));
  if (!r.ok()) {
    ADD_FAILURE() << "bad fixture: " << r.error().message() << "\n" << text;
    return "";
  }
  return jsonx::Marshal(*r);
}

inline std::string M(const jsonx::Value& v) { return jsonx::Marshal(v); }

// Settings under which the rewrite adds no routing or DNS rules of its own.
inline settings::Settings Quiet() {
  settings::Settings s = settings::Defaults();
  s.BypassLan = false;
  s.DnsMode = "system";
  s.DnsForceThroughVpn = false;
  return s;
}

}  // namespace orv::xconf::configtest
