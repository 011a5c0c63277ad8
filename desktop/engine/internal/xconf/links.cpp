#include "xconf/links.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <string_view>

#include "base/text.h"
#include "base/url.h"

namespace orv::xconf {
namespace {

constexpr std::string_view kVless = "vless://";
constexpr std::string_view kTrojan = "trojan://";

Error LinkError() { return Error("Ссылка не разобралась"); }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A decimal port in 1..65535; leading zeros are fine, anything else is not.
int ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 10) return 0;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535 ? static_cast<int>(v) : 0;
}

std::string_view BeforeFragment(std::string_view link) {
  auto hash = link.find('#');
  return hash == std::string_view::npos ? link : link.substr(0, hash);
}

// q[key], or def when absent or empty.
std::string Param(const LinkQuery& q, std::string_view key, std::string_view def) {
  auto it = q.find(key);
  if (it == q.end() || it->second.empty()) return std::string(def);
  return it->second;
}

}  // namespace

bool isShareLink(std::string_view text) {
  return text.starts_with(kVless) || text.starts_with(kTrojan);
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::string(text);
      int hi = HexVal(text[i + 1]), lo = HexVal(text[i + 2]);
      if (hi < 0 || lo < 0) return std::string(text);
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<shareLink> parseLink(std::string_view link) {
  auto parsed = boost::urls::parse_uri(BeforeFragment(link));
  if (!parsed || !WholeAuthority(*parsed)) return LinkError();
  const boost::urls::url_view& u = *parsed;
  if (!u.has_userinfo() || !u.has_authority()) return LinkError();
  shareLink out;
  out.host = u.host_address();
  if (out.host.empty()) return LinkError();
  if (!u.has_port()) return LinkError();
  out.port = ParsePort(u.port());
  if (out.port == 0) return LinkError();
  out.user = u.user();
  if (u.has_query()) {
    std::string_view raw = u.encoded_query();
    size_t start = 0;
    while (start <= raw.size()) {
      size_t amp = raw.find('&', start);
      if (amp == std::string_view::npos) amp = raw.size();
      std::string_view piece = raw.substr(start, amp - start);
      auto eq = piece.find('=');
      if (eq != std::string_view::npos) {
        out.query[unescape(piece.substr(0, eq))] = unescape(piece.substr(eq + 1));
      }
      start = amp + 1;
    }
  }
  return out;
}

std::string ServerName(std::string_view link) {
  auto hash = link.find('#');
  if (hash != std::string_view::npos && hash + 1 < link.size()) {
    return unescape(link.substr(hash + 1));
  }
  auto parsed = boost::urls::parse_uri(link);
  if (parsed && parsed->has_authority() && WholeAuthority(*parsed)) {
    std::string host = parsed->host_address();
    if (!host.empty()) return host;
  }
  return "Server";
}

jsonx::Object buildStreamSettings(const LinkQuery& q, const std::string& host) {
  using jsonx::ObjOf;
  const std::string network = Param(q, "type", "tcp");
  const std::string security = Param(q, "security", "none");
  const std::string sni = Param(q, "sni", host);
  const std::string fp = Param(q, "fp", "chrome");

  auto ss = ObjOf({{"network", network}, {"security", security}});
  if (security == "tls") {
    auto tls = ObjOf({{"serverName", sni},
                      {"fingerprint", fp},
                      {"allowInsecure", Param(q, "allowInsecure", "") == "1"}});
    std::string alpn = Param(q, "alpn", "");
    if (!alpn.empty()) {
      auto items = jsonx::MakeArr();
      size_t start = 0;
      while (true) {
        size_t comma = alpn.find(',', start);
        std::string_view item = std::string_view(alpn).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start);
        items->push_back(std::string(TrimSpace(item)));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      (*tls)["alpn"] = items;
    }
    (*ss)["tlsSettings"] = tls;
  } else if (security == "reality") {
    (*ss)["realitySettings"] = ObjOf({{"serverName", sni},
                                      {"fingerprint", fp},
                                      {"publicKey", Param(q, "pbk", "")},
                                      {"shortId", Param(q, "sid", "")},
                                      {"spiderX", Param(q, "spx", "/")}});
  }

  if (network == "ws") {
    (*ss)["wsSettings"] = ObjOf(
        {{"path", Param(q, "path", "/")}, {"headers", ObjOf({{"Host", Param(q, "host", host)}})}});
  } else if (network == "grpc") {
    (*ss)["grpcSettings"] = ObjOf({{"serviceName", Param(q, "serviceName", "")},
                                   {"multiMode", Param(q, "mode", "") == "multi"}});
  } else if (network == "xhttp") {
    (*ss)["xhttpSettings"] = ObjOf({{"path", Param(q, "path", "/")},
                                    {"host", Param(q, "host", host)},
                                    {"mode", Param(q, "mode", "auto")}});
  } else if (network == "httpupgrade") {
    (*ss)["httpupgradeSettings"] =
        ObjOf({{"path", Param(q, "path", "/")}, {"host", Param(q, "host", host)}});
  } else if (Param(q, "headerType", "") == "http") {
    auto request = ObjOf({{"path", jsonx::ArrOf({Param(q, "path", "/")})}});
    (*ss)["tcpSettings"] = ObjOf({{"header", ObjOf({{"type", "http"}, {"request", request}})}});
  }
  return ss;
}

Result<jsonx::Object> parseVless(std::string_view link) {
  auto l = parseLink(link);
  if (!l.ok()) return l.error();
  auto user =
      jsonx::ObjOf({{"id", l->user}, {"encryption", Param(l->query, "encryption", "none")}});
  std::string flow = Param(l->query, "flow", "");
  if (!flow.empty()) (*user)["flow"] = flow;
  auto server = jsonx::ObjOf(
      {{"address", l->host}, {"port", int64_t{l->port}}, {"users", jsonx::ArrOf({user})}});
  return jsonx::ObjOf({{"tag", "proxy"},
                       {"protocol", "vless"},
                       {"settings", jsonx::ObjOf({{"vnext", jsonx::ArrOf({server})}})},
                       {"streamSettings", buildStreamSettings(l->query, l->host)}});
}

Result<jsonx::Object> parseTrojan(std::string_view link) {
  auto l = parseLink(link);
  if (!l.ok()) return l.error();
  auto server =
      jsonx::ObjOf({{"address", l->host}, {"port", int64_t{l->port}}, {"password", l->user}});
  // A Trojan server always speaks TLS: a link that names no security means "tls".
  if (auto it = l->query.find("security"); it == l->query.end() || it->second.empty()) {
    l->query["security"] = "tls";
  }
  return jsonx::ObjOf({{"tag", "proxy"},
                       {"protocol", "trojan"},
                       {"settings", jsonx::ObjOf({{"servers", jsonx::ArrOf({server})}})},
                       {"streamSettings", buildStreamSettings(l->query, l->host)}});
}

Result<jsonx::Object> BuildLinkConfig(std::string_view link) {
  Result<jsonx::Object> out = Error("");
  if (link.starts_with(kVless)) {
    out = parseVless(link);
  } else if (link.starts_with(kTrojan)) {
    out = parseTrojan(link);
  } else {
    return Error("Протокол пока не поддержан: " + std::string(link.substr(0, 12)));
  }
  if (!out.ok()) return out;
  // Everything but the proxy outbound is the same for every link: copied (into one block)
  // from a template made once, never changed, and read by any thread.
  static const jsonx::Object kTemplate = *jsonx::ParseObject(
      R"({"log":{"loglevel":"warning"},"inbounds":[],"outbounds":[null,)"
      R"({"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}]})");
  auto config = jsonx::CloneObj(kTemplate);
  (*jsonx::GetArr(config, "outbounds"))[0] = *out;
  return config;
}

}  // namespace orv::xconf
