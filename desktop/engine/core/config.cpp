/*
 * Turns a JSON configuration into a Config, refusing what this core cannot do. LoadConfig walks
 * the root with a Reader that carries a dotted path and a shared error string. Each section loader
 * builds child Readers with longer paths, such as "inbounds[0].settings", reads the members it
 * knows, records failures with Fail and calls Finish. Members read only to be discarded are still
 * validated. The inbound and outbound loops stop once the error string is set. Top-level keys left
 * unread are refused or listed in Config::dropped, and tag references between inbounds, outbounds,
 * balancers and rules are checked only after parsing succeeds.
 */
#include "core/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cmath>
#include <set>

#include "core/inbound/tun.h"
#include "core/protocol/proxy.h"
#include "core/settings_reader.h"
#include "jsonx/jsonx.h"

namespace orv::core {
namespace {

// "transport" sets the stream settings of every outbound that has none of its own: without
// it the outbounds would reach their servers another way.
const std::set<std::string, std::less<>> kRefusedSections = {"transport"};

// Builds error paths for array elements: Idx("inbounds", 2) gives "inbounds[2]".
std::string Idx(std::string_view base, size_t i) { return fmt::format("{}[{}]", base, i); }

// Exact, case-sensitive match against the allowed spellings.
bool OneOf(const std::string& v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Maps loglevel names onto 0..4 ("warning", the default, is 2); an unknown name fails and leaves
// log.level unchanged. The file members accept only empty or "none".
void LoadLog(Reader r, LogConfig& log) {
  std::string level = r.Str("loglevel", "warning");
  static const std::map<std::string, int> kLevels = {
      {"none", 0}, {"error", 1}, {"warning", 2}, {"info", 3}, {"debug", 4}};
  auto it = kLevels.find(level);
  if (it == kLevels.end())
    r.Fail("loglevel", fmt::format("unknown level {}", Quote(level)));
  else
    log.level = it->second;
  std::string access = r.Str("access");
  if (!access.empty() && access != "none")
    r.Fail("access", "log files are not supported (use \"none\")");
  std::string error = r.Str("error");
  if (!error.empty() && error != "none")
    r.Fail("error", "log files are not supported (use \"none\")");
  log.dns_log = r.Bool("dnsLog");
  std::string mask = r.Str("maskAddress");
  if (!mask.empty()) r.Fail("maskAddress", "is not supported by this core");
  r.Finish();
}

// Keep-alive timings allow -1 as well as 0..86400, and mark is kept within int range before the
// cast.
void LoadSockopt(Reader s, SockoptConfig& so, std::string* err) {
  so.keep_alive_idle = int(s.Int("tcpKeepAliveIdle", 0, -1, 86400));
  so.keep_alive_interval = int(s.Int("tcpKeepAliveInterval", 0, -1, 86400));
  so.user_timeout = int(s.Int("tcpUserTimeout", 0, 0, 86400000));
  so.no_delay = s.Bool("tcpNoDelay");
  so.mark = int(s.Int("mark", 0, 0, 0x7fffffff));
  so.interface = s.Str("interface");
  so.congestion = s.Str("tcpcongestion");
  s.Bool("tcpFastOpen");  // a latency aid only; connections are the same without it
  so.domain_strategy = s.Str("domainStrategy", "AsIs");
  if (!OneOf(so.domain_strategy, {"AsIs", "UseIP", "UseIPv4", "UseIPv6"}))
    s.Fail("domainStrategy", fmt::format("unsupported strategy {}", Quote(so.domain_strategy)));
  std::string tproxy = s.Str("tproxy", "off");
  if (tproxy != "off") s.Fail("tproxy", "is not supported by this core");
  if (!s.Str("dialerProxy").empty()) s.Fail("dialerProxy", "is not supported by this core");
  if (jsonx::Object he = s.Obj("happyEyeballs")) {
    Reader h(he, s.Path("happyEyeballs"), err);
    so.happy_eyeballs_delay_ms = int(h.Int("tryDelayMs", 0, 0, 60000));
    so.prefer_ipv6 = h.Bool("prioritizeIPv6");
    // interleave and maxConcurrentTry are range-checked and dropped; only tryDelayMs and
    // prioritizeIPv6 are kept.
    h.Int("interleave", 1, 1, 16);
    h.Int("maxConcurrentTry", 4, 0, 64);
    h.Finish();
  }
  s.Finish();
}

// Only plain TCP without security: the transports come with their own protocols. An
// outbound's "sockopt" is one of its common members (so == nullptr).
void LoadStream(Reader r, SockoptConfig* so, std::string* err) {
  // "raw" is accepted as another name for "tcp", and an empty security counts as "none".
  std::string network = r.Str("network", "tcp");
  if (network != "tcp" && network != "raw")
    r.Fail("network", fmt::format("unsupported transport {}", Quote(network)));
  std::string security = r.Str("security", "none");
  if (security != "none" && !security.empty())
    r.Fail("security", fmt::format("unsupported security {}", Quote(security)));
  LoadTcpSettings(r, err);
  // Outbounds pass null because LoadOutboundCommon has already read streamSettings.sockopt into
  // out.sockopt, so here the member is only marked ignored.
  if (!so)
    r.Ignore("sockopt");
  else if (jsonx::Object sock = r.Obj("sockopt"))
    LoadSockopt(Reader(sock, r.Path("sockopt"), err), *so, err);
  r.Finish();
}

void LoadSniffing(Reader r, SniffingConfig& s) {
  s.enabled = r.Bool("enabled");
  // destOverride is stored even when a value fails, since the error string alone decides the
  // outcome.
  s.dest_override = r.Strings("destOverride");
  for (const std::string& p : s.dest_override)
    if (!OneOf(p, {"http", "tls", "quic"}))
      r.Fail("destOverride", fmt::format("unsupported protocol {}", Quote(p)));
  s.route_only = r.Bool("routeOnly");
  s.metadata_only = r.Bool("metadataOnly");
  s.domains_excluded = r.Strings("domainsExcluded");
  r.Finish();
}

// Common members are read for every protocol first; the protocol-specific part runs only if they
// loaded cleanly.
void LoadInbound(Reader r, InboundConfig& in, std::string* err) {
  in.tag = r.Str("tag");
  in.protocol = r.Str("protocol");
  in.listen = r.Str("listen", "0.0.0.0");
  in.port = uint16_t(r.Int("port", 0, 0, 65535));
  if (jsonx::Object s = r.Obj("sniffing"))
    LoadSniffing(Reader(s, r.Path("sniffing"), err), in.sniffing);
  // An inbound's sockopt is validated into this throwaway value and not kept.
  SockoptConfig unused;
  if (jsonx::Object st = r.Obj("streamSettings"))
    LoadStream(Reader(st, r.Path("streamSettings"), err), &unused, err);
  if (jsonx::Object al = r.Obj("allocate")) {
    Reader a(al, r.Path("allocate"), err);
    if (a.Str("strategy", "always") != "always") a.Fail("strategy", "only \"always\" is supported");
    a.Int("refresh", 0, 0, 1 << 30);
    a.Int("concurrency", 0, 0, 1 << 30);
    a.Finish();
  }
  if (!r.ok()) return;
  if (in.protocol == "tun") {
    // tun settings are parsed from the raw settings object, and any error is reported at the
    // inbound's own path. The result is shared as a const pointer.
    auto ts = ParseTunSettings(r.Obj("settings"));
    if (ts.ok())
      in.tun = std::make_shared<const TunSettings>(std::move(*ts));
    else
      r.Fail("", ts.error().message());
    r.Finish();
    return;
  }
  if (in.protocol != "socks") {
    r.Fail("protocol", fmt::format("unsupported inbound protocol {}", Quote(in.protocol)));
    return;
  }
  if (in.port == 0) r.Fail("port", "a listening port is required");
  boost::system::error_code ec;
  // The error_code overload reports a bad address in ec instead of throwing.
  boost::asio::ip::make_address(in.listen, ec);
  if (ec) r.Fail("listen", fmt::format("not an IP address: {}", Quote(in.listen)));
  Reader s(r.Obj("settings"), r.Path("settings"), err);
  std::string auth = s.Str("auth", "noauth");
  if (auth == "password")
    in.socks.auth_password = true;
  else if (auth != "noauth")
    s.Fail("auth", fmt::format("unsupported method {}", Quote(auth)));
  if (jsonx::Array acc = s.Arr("accounts")) {
    for (size_t i = 0; i < acc->size(); ++i) {
      // The Reader is built even for a non-object element, so the failure below is reported at the
      // "accounts[i]" path.
      Reader a(jsonx::Obj((*acc)[i]), Idx(s.Path("accounts"), i), err);
      if (!jsonx::Obj((*acc)[i])) a.Fail("", "must be an object");
      Account ac{a.Str("user"), a.Str("pass")};
      // The 255-byte limits match SOCKS username/password authentication, where each field carries
      // a one-byte length.
      if (ac.user.empty() || ac.user.size() > 255 || ac.pass.size() > 255)
        a.Fail("user", "user names must have 1 to 255 bytes, passwords at most 255");
      in.socks.accounts.push_back(std::move(ac));
      a.Finish();
    }
  }
  // Password authentication with no accounts would accept nobody, so it is refused.
  if (in.socks.auth_password && in.socks.accounts.empty())
    s.Fail("accounts", "password authentication needs at least one account");
  in.socks.udp = s.Bool("udp");
  in.socks.ip = s.Str("ip");
  in.socks.user_level = int(s.Int("userLevel", 0, 0, 1 << 20));
  s.Finish();
  r.Finish();
}

// Accepts two forms: a "servers" array of objects, each with at most one entry in "users", or
// address, port, user and pass placed directly in settings. An empty array fails; an element's
// user level and email are read and dropped.
void LoadServers(Reader& s, OutboundConfig& out, std::string* err) {
  jsonx::Array servers = s.Arr("servers");
  auto one = [&](Reader& e) {
    ServerConfig sc;
    sc.address = e.Str("address");
    sc.port = uint16_t(e.Int("port", 0, 0, 65535));
    if (sc.address.empty()) e.Fail("address", "a server address is required");
    if (sc.port == 0) e.Fail("port", "a server port is required");
    return sc;
  };
  if (servers) {
    if (servers->empty()) s.Fail("servers", "at least one server is required");
    for (size_t i = 0; i < servers->size(); ++i) {
      jsonx::Object o = jsonx::Obj((*servers)[i]);
      Reader e(o, Idx(s.Path("servers"), i), err);
      if (!o) e.Fail("", "must be an object");
      ServerConfig sc = one(e);
      if (jsonx::Array users = e.Arr("users")) {
        if (users->size() > 1) e.Fail("users", "only one user per server is supported");
        for (size_t j = 0; j < users->size(); ++j) {
          Reader u(jsonx::Obj((*users)[j]), Idx(e.Path("users"), j), err);
          sc.user = u.Str("user");
          sc.pass = u.Str("pass");
          u.Int("level", 0, 0, 1 << 20);
          u.Str("email");
          u.Finish();
        }
      }
      if (sc.user.size() > 255 || sc.pass.size() > 255)
        e.Fail("users", "user names and passwords have at most 255 bytes");
      out.servers.push_back(sc);
      e.Finish();
    }
  } else {
    // The flat form reads from the caller's Reader, and LoadOutbound calls s.Finish() after this
    // returns.
    ServerConfig sc = one(s);
    sc.user = s.Str("user");
    sc.pass = s.Str("pass");
    s.Int("level", 0, 0, 1 << 20);
    out.servers.push_back(sc);
  }
}

// Common members and streamSettings are read for every protocol. The per-protocol settings are
// read only if no error has been recorded so far.
void LoadOutbound(Reader r, OutboundConfig& out, std::string* err) {
  LoadOutboundCommon(r, out, err);
  if (jsonx::Object st = r.Obj("streamSettings"))
    LoadStream(Reader(st, r.Path("streamSettings"), err), nullptr, err);
  if (!r.ok()) return;
  jsonx::Object so = r.Obj("settings");
  Reader s(so, r.Path("settings"), err);
  if (out.protocol == "freedom") {
    out.domain_strategy = s.Str("domainStrategy", "AsIs");
    if (!OneOf(out.domain_strategy, {"AsIs", "UseIP", "UseIPv4", "UseIPv6"}))
      s.Fail("domainStrategy", fmt::format("unsupported strategy {}", Quote(out.domain_strategy)));
    out.redirect = s.Str("redirect");
    out.user_level = int(s.Int("userLevel", 0, 0, 1 << 20));
  } else if (out.protocol == "blackhole") {
    if (jsonx::Object resp = s.Obj("response")) {
      Reader rr(resp, s.Path("response"), err);
      std::string type = rr.Str("type", "none");
      if (type == "http")
        out.http_response = true;
      else if (type != "none")
        rr.Fail("type", fmt::format("unknown response {}", Quote(type)));
      rr.Finish();
    }
  } else if (out.protocol == "dns") {
    out.dns_network = s.Str("network");
    if (!out.dns_network.empty() && !OneOf(out.dns_network, {"tcp", "udp"}))
      s.Fail("network", fmt::format("unknown network {}", Quote(out.dns_network)));
    out.dns_address = s.Str("address");
    out.dns_port = uint16_t(s.Int("port", 0, 0, 65535));
    // Only "drop" and "skip" are accepted, and "skip" is the default.
    out.non_ip_query = s.Str("nonIPQuery", "skip");
    if (!OneOf(out.non_ip_query, {"drop", "skip"}))
      s.Fail("nonIPQuery", fmt::format("unknown value {}", Quote(out.non_ip_query)));
    out.user_level = int(s.Int("userLevel", 0, 0, 1 << 20));
  } else if (out.protocol == "socks") {
    LoadServers(s, out, err);
    // A SOCKS outbound reads no userLevel and always gets level 0.
    out.user_level = 0;
  } else {
    // An unknown protocol returns without calling Finish on either Reader, since the error is
    // already recorded.
    r.Fail("protocol", fmt::format("unsupported outbound protocol {}", Quote(out.protocol)));
    return;
  }
  s.Finish();
  r.Finish();
}

// Port lists: "53", "1000-2000", "53,443,1000-2000", each port 1..65535.
bool ValidPorts(std::string_view text) {
  if (text.empty()) return false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view part =
        text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    size_t dash = part.find('-');
    auto num = [](std::string_view s, int* v) {
      // Allowing at most five digits keeps n well inside int before it is compared with 65535.
      if (s.empty() || s.size() > 5) return false;
      int n = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
      }
      *v = n;
      return n <= 65535;
    };
    int a = 0, b = 0;
    if (dash == std::string_view::npos) {
      if (!num(part, &a)) return false;
    } else if (!num(part.substr(0, dash), &a) || !num(part.substr(dash + 1), &b) || a > b) {
      return false;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return true;
}

// A port member may also be an array of numbers and strings.
std::string PortText(Reader& r, std::string_view k, bool* present) {
  if (r.Has(k)) {
    jsonx::Value v = r.Get(k);
    if (jsonx::Array a = jsonx::Arr(v)) {
      *present = true;
      std::string out;
      for (const auto& e : *a) {
        if (!e.is_string() && !e.is_number()) {
          r.Fail(k, "must hold numbers or strings");
          return "";
        }
        if (!out.empty()) out += ",";
        out += jsonx::scalarText(e);
      }
      return out;
    }
  }
  return r.ScalarText(k, present);
}

void LoadRule(Reader r, RuleConfig& rule, const LoadOptions& options) {
  std::string type = r.Str("type", "field");
  if (type != "field") r.Fail("type", fmt::format("unsupported rule type {}", Quote(type)));
  rule.rule_tag = r.Str("ruleTag");
  rule.domain = r.Strings("domain");
  // Entries from "domains" are appended after those from "domain".
  std::vector<std::string> domains = r.Strings("domains");
  rule.domain.insert(rule.domain.end(), domains.begin(), domains.end());
  // domainSet must name a non-null entry in options.domain_sets; the shared pointer is kept rather
  // than copied.
  if (std::string set = r.Str("domainSet"); !set.empty()) {
    auto it = options.domain_sets.find(set);
    if (it == options.domain_sets.end() || !it->second)
      r.Fail("domainSet", fmt::format("no domain set {}", Quote(set)));
    else
      rule.domain_set = it->second;
  }
  rule.ip = r.Strings("ip");
  rule.source = r.Strings("source");
  rule.user = r.Strings("user");
  rule.inbound_tag = r.Strings("inboundTag");
  rule.protocol = r.Strings("protocol");
  for (const std::string& p : rule.protocol)
    if (!OneOf(p, {"http", "tls", "quic", "bittorrent", "dns"}))
      r.Fail("protocol", fmt::format("unknown protocol {}", Quote(p)));
  rule.port = PortText(r, "port", &rule.has_port);
  if (rule.has_port && !ValidPorts(rule.port))
    r.Fail("port", fmt::format("invalid port list {}", Quote(rule.port)));
  rule.source_port = PortText(r, "sourcePort", &rule.has_source_port);
  if (rule.has_source_port && !ValidPorts(rule.source_port))
    r.Fail("sourcePort", fmt::format("invalid port list {}", Quote(rule.source_port)));
  std::vector<std::string> nets = r.Strings("network");
  // A single string such as "tcp, udp" is split and trimmed, then stored back as "tcp,udp".
  if (nets.size() == 1 && nets[0].find(',') != std::string::npos) {
    std::string all = nets[0];
    nets.clear();
    size_t pos = 0;
    while (pos <= all.size()) {
      size_t c = all.find(',', pos);
      std::string p = all.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
      // For an all-space part, both erase calls empty the string, so that entry fails as an
      // unknown network.
      p.erase(0, p.find_first_not_of(' '));
      p.erase(p.find_last_not_of(' ') + 1);
      nets.push_back(p);
      if (c == std::string::npos) break;
      pos = c + 1;
    }
  }
  rule.has_network = !nets.empty();
  for (const std::string& n : nets) {
    if (n != "tcp" && n != "udp") r.Fail("network", fmt::format("unknown network {}", Quote(n)));
    if (!rule.network.empty()) rule.network += ",";
    rule.network += n;
  }
  // domainMatcher is read and discarded.
  r.Str("domainMatcher");
  // The comma operator reads attrs before Fail, so any attrs value fails, even an empty one.
  if (r.Has("attrs")) r.Get("attrs"), r.Fail("attrs", "is not supported by this core");
  rule.outbound_tag = r.Str("outboundTag");
  rule.balancer_tag = r.Str("balancerTag");
  // Equal emptiness means both tags or neither was given, and both cases fail.
  if (rule.outbound_tag.empty() == rule.balancer_tag.empty())
    r.Fail("", "a rule needs exactly one of outboundTag and balancerTag");
  r.Finish();
}

// A rule or balancer that is not an object fails and stops that loop; the elements after it are
// not read.
void LoadRouting(Reader r, RoutingConfig& rc, const LoadOptions& options, std::string* err) {
  rc.domain_strategy = r.Str("domainStrategy", "AsIs");
  if (!OneOf(rc.domain_strategy, {"AsIs", "IPIfNonMatch", "IPOnDemand"}))
    r.Fail("domainStrategy", fmt::format("unsupported strategy {}", Quote(rc.domain_strategy)));
  r.Str("domainMatcher");
  if (jsonx::Array rules = r.Arr("rules")) {
    for (size_t i = 0; i < rules->size(); ++i) {
      jsonx::Object o = jsonx::Obj((*rules)[i]);
      Reader rr(o, Idx(r.Path("rules"), i), err);
      if (!o) {
        rr.Fail("", "must be an object");
        break;
      }
      RuleConfig rule;
      LoadRule(rr, rule, options);
      rc.rules.push_back(std::move(rule));
    }
  }
  if (jsonx::Array bs = r.Arr("balancers")) {
    for (size_t i = 0; i < bs->size(); ++i) {
      jsonx::Object o = jsonx::Obj((*bs)[i]);
      Reader b(o, Idx(r.Path("balancers"), i), err);
      if (!o) {
        b.Fail("", "must be an object");
        break;
      }
      BalancerConfig bc;
      bc.tag = b.Str("tag");
      if (bc.tag.empty()) b.Fail("tag", "a balancer needs a tag");
      bc.selector = b.Strings("selector");
      bc.fallback_tag = b.Str("fallbackTag");
      if (jsonx::Object st = b.Obj("strategy")) {
        Reader s(st, b.Path("strategy"), err);
        bc.strategy = s.Str("type", "random");
        if (!OneOf(bc.strategy, {"random", "roundRobin"}))
          s.Fail("type", fmt::format("unsupported balancing strategy {}", Quote(bc.strategy)));
        // An empty strategy settings object is accepted; any member in it fails.
        if (jsonx::Object set = s.Obj("settings"); set && !set->empty())
          s.Fail("settings", "is not supported by this core");
        s.Finish();
      }
      b.Finish();
      rc.balancers.push_back(std::move(bc));
    }
  }
  r.Finish();
}

void LoadDns(Reader r, DnsConfig& dns, std::string* err) {
  dns.present = true;
  if (jsonx::Array servers = r.Arr("servers")) {
    for (size_t i = 0; i < servers->size(); ++i) {
      const jsonx::Value& v = (*servers)[i];
      DnsServerConfig sc;
      if (v.is_string()) {
        sc.address = *v.as_string();
      } else if (jsonx::Object o = jsonx::Obj(v)) {
        Reader s(o, Idx(r.Path("servers"), i), err);
        sc.address = s.Str("address");
        sc.port = uint16_t(s.Int("port", 53, 1, 65535));
        s.Finish();
      } else {
        r.Fail(Idx("servers", i), "must be a string or an object");
        return;
      }
      std::string a = sc.address;
      std::string lower = a;
      for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      if (lower.rfind("quic://", 0) == 0 || lower.rfind("quic+local://", 0) == 0) {
        r.Fail(Idx("servers", i),
               fmt::format("DNS over QUIC is not supported by this core: {}", Quote(a)));
        return;
      }
      if (lower.rfind("https+local://", 0) == 0) {
        sc.local = true;
        sc.address = a = "https://" + a.substr(14);
        lower = "https://" + lower.substr(14);
      }
      if (lower.rfind("tcp://", 0) == 0 || lower.rfind("tcp+local://", 0) == 0) {
        // host, [v6] or either with ":port"; a path is not part of this form
        sc.tcp = true;
        sc.local = lower[3] == '+';
        std::string hp = a.substr(sc.local ? 12 : 6);
        std::string host = hp, port;
        // "[::1]:53" gives host "::1" and port "53". Any other text after ']' sets port to "x",
        // which then fails validation.
        if (!hp.empty() && hp[0] == '[') {
          size_t rb = hp.find(']');
          host = rb == std::string::npos ? "" : hp.substr(1, rb - 1);
          if (rb != std::string::npos && rb + 1 < hp.size())
            port = hp[rb + 1] == ':' ? hp.substr(rb + 2) : "x";
        } else if (size_t colon = hp.rfind(':'); colon != std::string::npos) {
          host = hp.substr(0, colon);
          port = hp.substr(colon + 1);
        }
        if (!port.empty()) {
          // Only a single port is allowed: "53" passes, while a list or range such as "1-2" clears
          // host and fails.
          if (!ValidPorts(port) || port.find_first_of(",-") != std::string::npos)
            host.clear();
          else
            sc.port = uint16_t(std::stoi(port));
        }
        if (host.empty() || host.find_first_of("/ ") != std::string::npos) {
          r.Fail(Idx("servers", i), fmt::format("bad DNS server {}", Quote(a)));
          return;
        }
        sc.address = host;
        dns.servers.push_back(sc);
        continue;
      }
      boost::system::error_code ec;
      boost::asio::ip::make_address(a, ec);
      bool ipport = false;
      if (ec) {
        // "1.1.1.1:53" and "[::1]:53" forms
        size_t colon = a.rfind(':');
        if (colon != std::string::npos && colon + 1 < a.size()) {
          std::string host = a.substr(0, colon);
          if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
          boost::asio::ip::make_address(host, ec);
          ipport = !ec && ValidPorts(a.substr(colon + 1)) &&
                   a.find(',', colon) == std::string::npos &&
                   a.find('-', colon) == std::string::npos;
          if (ipport) {
            sc.port = uint16_t(std::stoi(a.substr(colon + 1)));
            sc.address = host;
          }
        }
      }
      if (!ec || ipport) {
      } else if (lower.rfind("https://", 0) == 0 && a.size() > 8) {
        sc.address = "https://" + a.substr(8);
      } else if (a == "localhost") {
      } else {
        r.Fail(Idx("servers", i), fmt::format("unsupported DNS server {}", Quote(a)));
        return;
      }
      dns.servers.push_back(sc);
    }
  }
  dns.query_strategy = r.Str("queryStrategy", "UseIP");
  if (!OneOf(dns.query_strategy, {"UseIP", "UseIPv4", "UseIPv6"}))
    r.Fail("queryStrategy", fmt::format("unsupported strategy {}", Quote(dns.query_strategy)));
  dns.tag = r.Str("tag");
  dns.disable_cache = r.Bool("disableCache");
  // Both fallback flags are read and discarded.
  r.Bool("disableFallback");
  r.Bool("disableFallbackIfMatch");
  if (jsonx::Object hosts = r.Obj("hosts")) {
    // A host maps to a string or an array of strings, and non-string array elements are skipped.
    // Every address must be an IP literal, and a host left with no address fails.
    for (const auto& [name, v] : *hosts) {
      std::vector<std::string> ips;
      if (v.is_string())
        ips.push_back(*v.as_string());
      else if (jsonx::Array a = jsonx::Arr(v)) {
        for (const auto& e : *a)
          if (e.is_string()) ips.push_back(*e.as_string());
      }
      for (const std::string& ip : ips) {
        boost::system::error_code ec;
        boost::asio::ip::make_address(ip, ec);
        if (ec) {
          r.Fail("hosts", fmt::format("{}: only IP addresses are supported, not {}", Quote(name),
                                      Quote(ip)));
          return;
        }
      }
      if (ips.empty()) {
        r.Fail("hosts", fmt::format("{}: an address is required", Quote(name)));
        return;
      }
      dns.hosts[name] = ips;
    }
  }
  std::string client_ip = r.Str("clientIp");
  if (!client_ip.empty()) r.Fail("clientIp", "is not supported by this core");
  r.Finish();
}

// Level keys must be decimal with at most five digits, which keeps stoi in range. Each level
// starts from LevelPolicy's own defaults, and only the four timeouts are kept.
void LoadPolicy(Reader r, PolicyConfig& p, std::string* err) {
  if (jsonx::Object levels = r.Obj("levels")) {
    for (const auto& [k, v] : *levels) {
      int n = -1;
      if (!k.empty() && k.size() < 6 && std::all_of(k.begin(), k.end(), ::isdigit))
        n = std::stoi(k);
      Reader l(jsonx::Obj(v), r.Path("levels") + "." + k, err);
      if (n < 0) {
        l.Fail("", "a level is a decimal number");
        return;
      }
      LevelPolicy lp;
      lp.handshake = int(l.Int("handshake", lp.handshake, 0, 86400));
      lp.conn_idle = int(l.Int("connIdle", lp.conn_idle, 0, 86400 * 7));
      lp.uplink_only = int(l.Int("uplinkOnly", lp.uplink_only, 0, 86400));
      lp.downlink_only = int(l.Int("downlinkOnly", lp.downlink_only, 0, 86400));
      l.Bool("statsUserUplink");
      l.Bool("statsUserDownlink");
      l.Int("bufferSize", 0, -1, 1 << 20);
      l.Finish();
      p.levels[n] = lp;
    }
  }
  if (jsonx::Object sys = r.Obj("system")) {
    Reader s(sys, r.Path("system"), err);
    p.stats_inbound_uplink = s.Bool("statsInboundUplink");
    p.stats_inbound_downlink = s.Bool("statsInboundDownlink");
    p.stats_outbound_uplink = s.Bool("statsOutboundUplink");
    p.stats_outbound_downlink = s.Bool("statsOutboundDownlink");
    s.Finish();
  }
  r.Finish();
}

}  // namespace

// Reads tag and protocol, validates and drops mux, and refuses proxySettings and sendThrough.
// streamSettings.sockopt is read straight from the raw object into out.sockopt, so the other
// streamSettings members are left to the protocol's loader.
void LoadOutboundCommon(Reader& r, OutboundConfig& out, std::string* err) {
  out.tag = r.Str("tag");
  out.protocol = r.Str("protocol");
  // Multiplexing is the client's choice and servers take plain connections as well, so with
  // "enabled" an outbound of any protocol connects without it.
  if (jsonx::Object mux = r.Obj("mux")) {
    Reader m(mux, r.Path("mux"), err);
    m.Bool("enabled");
    m.Int("concurrency", 0, -1, 1024);
    m.Int("xudpConcurrency", 0, -1, 1024);
    m.Str("xudpProxyUDP443");
    m.Finish();
  }
  if (r.Has("proxySettings"))
    r.Get("proxySettings"), r.Fail("proxySettings", "is not supported by this core");
  if (!r.Str("sendThrough").empty()) r.Fail("sendThrough", "is not supported by this core");
  // A missing or non-object streamSettings is not an error here.
  if (!r.Has("streamSettings")) return;
  jsonx::Object st = jsonx::Obj(r.Get("streamSettings"));
  if (!st) return;  // the protocol's loader reports the type
  if (auto it = st->find("sockopt"); it != st->end()) {
    const std::string path = r.Path("streamSettings.sockopt");
    jsonx::Object so = jsonx::Obj(it->second);
    Reader s(so, path, err);
    if (!so)
      s.Fail("", "must be an object");
    else
      LoadSockopt(std::move(s), out.sockopt, err);
  }
}

// A level without an entry gets a default-constructed LevelPolicy.
LevelPolicy PolicyConfig::Level(int level) const {
  auto it = levels.find(level);
  return it == levels.end() ? LevelPolicy{} : it->second;
}

// JSON syntax errors are wrapped with "invalid JSON"; a parsed object is handed to the object
// overload without options.
Result<Config> LoadConfig(std::string_view text) {
  auto parsed = jsonx::ParseObject(text);
  if (!parsed.ok()) return Error::Wrap("invalid JSON", parsed.error());
  return LoadConfig(*parsed);
}

Result<Config> LoadConfig(const jsonx::Object& root, const LoadOptions& options) {
  // A null root is rejected before any Reader is made.
  if (!root) return Error("the configuration must be a JSON object");
  std::string err;
  Config c;
  Reader r(root, "", &err);
  r.Ignore("remarks");
  if (jsonx::Object log = r.Obj("log")) LoadLog(Reader(log, "log", &err), c.log);
  if (jsonx::Array ins = r.Arr("inbounds")) {
    // Loading stops at the first error. A non-object element still goes through LoadInbound so
    // that the failure carries its path.
    for (size_t i = 0; i < ins->size() && err.empty(); ++i) {
      jsonx::Object o = jsonx::Obj((*ins)[i]);
      Reader ir(o, Idx("inbounds", i), &err);
      if (!o) ir.Fail("", "must be an object");
      InboundConfig in;
      LoadInbound(ir, in, &err);
      c.inbounds.push_back(std::move(in));
    }
  }
  if (jsonx::Array outs = r.Arr("outbounds")) {
    for (size_t i = 0; i < outs->size() && err.empty(); ++i) {
      jsonx::Object o = jsonx::Obj((*outs)[i]);
      Reader orr(o, Idx("outbounds", i), &err);
      if (!o) orr.Fail("", "must be an object");
      OutboundConfig out;
      // Proxy protocols are loaded by LoadProxyOutbound, whose Status is copied into err only if
      // no earlier error is recorded.
      if (o && IsProxyProtocol(jsonx::Str(o, "protocol"))) {
        Status ps = LoadProxyOutbound(o, Idx("outbounds", i), out);
        if (!ps.ok() && err.empty()) err = ps.error().message();
      } else {
        LoadOutbound(orr, out, &err);
      }
      c.outbounds.push_back(std::move(out));
    }
  }
  if (jsonx::Object routing = r.Obj("routing"))
    LoadRouting(Reader(routing, "routing", &err), c.routing, options, &err);
  if (jsonx::Object dns = r.Obj("dns")) LoadDns(Reader(dns, "dns", &err), c.dns, &err);
  if (jsonx::Object policy = r.Obj("policy"))
    LoadPolicy(Reader(policy, "policy", &err), c.policy, &err);
  // The stats section enables statistics by its presence alone; reading it keeps it out of the
  // unread keys.
  if (r.Has("stats")) {
    r.Obj("stats");
    c.stats = true;
  }
  // A section that only adds what this core does not do is left out; one whose absence would
  // change how or where traffic goes is refused with the server.
  for (const std::string& k : r.Unread()) {
    // Only keys in kRefusedSections fail; the loop stops there, and err is then set, so dropped is
    // not returned.
    if (kRefusedSections.count(k)) {
      r.Fail(k, "is not supported by this core");
      break;
    }
    c.dropped.push_back(k);
  }
  // Parse errors are returned before the cross-member checks, which assume complete data.
  if (!err.empty()) return Error(err);

  // Cross-member checks.
  std::set<std::string> in_tags, out_tags;
  // Untagged entries are never compared, so any number of them may coexist.
  for (const auto& in : c.inbounds)
    if (!in.tag.empty() && !in_tags.insert(in.tag).second)
      return Errorf("inbounds: duplicate tag {}", Quote(in.tag));
  for (const auto& out : c.outbounds)
    if (!out.tag.empty() && !out_tags.insert(out.tag).second)
      return Errorf("outbounds: duplicate tag {}", Quote(out.tag));
  std::set<std::string> bal_tags;
  // Balancer tags must be unique, and a fallbackTag must name an existing outbound.
  for (const auto& b : c.routing.balancers) {
    if (!bal_tags.insert(b.tag).second)
      return Errorf("routing.balancers: duplicate tag {}", Quote(b.tag));
    if (!b.fallback_tag.empty() && !out_tags.count(b.fallback_tag))
      return Errorf("routing.balancers: {}: no outbound {}", Quote(b.tag), Quote(b.fallback_tag));
  }
  // Each rule must reference an existing outbound or balancer; the error names the rule by its
  // index.
  for (size_t i = 0; i < c.routing.rules.size(); ++i) {
    const auto& rule = c.routing.rules[i];
    if (!rule.outbound_tag.empty() && !out_tags.count(rule.outbound_tag))
      return Errorf("routing.rules[{}]: no outbound {}", i, Quote(rule.outbound_tag));
    if (!rule.balancer_tag.empty() && !bal_tags.count(rule.balancer_tag))
      return Errorf("routing.rules[{}]: no balancer {}", i, Quote(rule.balancer_tag));
  }
  return c;
}

}  // namespace orv::core
