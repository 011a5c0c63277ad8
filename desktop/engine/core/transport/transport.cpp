/*
 * Reads an outbound's stream settings into a StreamConfig, then opens connections as that config
 * says. The kTransports table maps each "network" name (and its alias) to a loader, an optional
 * dialer of its own, an optional HTTP/1.1 upgrade and an optional ALPN rule. ParseStreamConfig,
 * OfferedAlpn and DialStream all reach their entry through FindTransport. Every nested Reader
 * writes into one shared error string, so all problems are reported together when parsing ends.
 * DialStream runs TCP, then TLS or REALITY through DialSecure under one deadline, then the
 * transport's upgrade under whatever time is left.
 */
#include "core/transport/transport.h"

#include <fmt/ranges.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>

#include "core/core.h"
#include "core/crypto.h"
#include "core/outbound/dial.h"
#include "core/settings_reader.h"
#include "core/transport/h2/dial.h"
#include "core/transport/httpupgrade.h"
#include "core/transport/tls.h"
#include "core/transport/ws.h"
#include "core/util.h"

namespace orv::core {

namespace {

// Base64 of 32 bytes is 44 characters ending in exactly one '='.
std::optional<std::array<uint8_t, 32>> DecodePin(const std::string& b64) {
  if (b64.size() != 44) return std::nullopt;
  uint8_t out[48];
  // EVP_DecodeBlock keeps padding as output, so 44 characters give 33 bytes; the last is filler
  // from the '=' and only the first 32 are copied. The 48-byte buffer holds the 33 written.
  int n = EVP_DecodeBlock(out, reinterpret_cast<const uint8_t*>(b64.data()), int(b64.size()));
  if (n != 33 || b64[43] != '=' || b64[42] == '=') return std::nullopt;  // 32 bytes and one '='
  std::array<uint8_t, 32> pin;
  std::copy_n(out, 32, pin.begin());
  return pin;
}

void LoadTls(Reader t, TlsConfig& tc) {
  tc.server_name = t.Str("serverName");
  tc.allow_insecure = t.Bool("allowInsecure");
  tc.fingerprint = t.Str("fingerprint");
  jsonx::Value alpn = t.Get("alpn");
  if (alpn.is_string()) {
    // A comma list, as some subscriptions write it.
    std::string s = *alpn.as_string();
    size_t pos = 0;
    // Splits on commas with empty pieces kept: "h2,http/1.1" gives two names, while "h2," gives
    // "h2" and "", which the length check below rejects. An empty string adds nothing.
    while (!s.empty() && pos <= s.size()) {
      size_t c = s.find(',', pos);
      tc.alpn.push_back(s.substr(pos, c == std::string::npos ? std::string::npos : c - pos));
      if (c == std::string::npos) break;
      pos = c + 1;
    }
  } else if (!alpn.is_null()) {
    jsonx::Array a = jsonx::Arr(alpn);
    for (size_t i = 0; a && i < a->size(); ++i)
      if ((*a)[i].is_string()) tc.alpn.push_back(*(*a)[i].as_string());
    // A size mismatch means some element was not a string and was skipped above; a non-array value
    // leaves a null and fails too.
    if (!a || tc.alpn.size() != a->size()) t.Fail("alpn", "must be an array of strings");
  }
  for (const std::string& p : tc.alpn)
    if (p.empty() || p.size() > 255) t.Fail("alpn", "protocol names have 1 to 255 bytes");
  // Every pin must decode; bad ones are reported one by one and never reach pinned_chain_sha256.
  for (const std::string& p : t.Strings("pinnedPeerCertificateChainSha256")) {
    auto pin = DecodePin(p);
    if (!pin)
      t.Fail("pinnedPeerCertificateChainSha256",
             fmt::format("not a base64 SHA-256 value: {}", Quote(p)));
    else
      tc.pinned_chain_sha256.push_back(*pin);
  }
  // These options fail only when actually set (true, non-empty or a non-empty list); absent or
  // empty values pass.
  if (t.Bool("disableSystemRoot"))
    t.Fail("disableSystemRoot", "custom roots are not supported by this core");
  if (jsonx::Array certs = t.Arr("certificates"); certs && !certs->empty())
    t.Fail("certificates", "client certificates are not supported by this core");
  for (const char* k : {"cipherSuites", "masterKeyLog", "echConfigList", "curvePreferences"})
    if (!t.Str(k).empty()) t.Fail(k, "is not supported by this core");
  if (!t.Strings("verifyPeerCertInNames").empty())
    t.Fail("verifyPeerCertInNames", "is not supported by this core");
  // Only "1.2" and "1.3" or nothing are accepted; the value itself is not stored.
  for (const char* k : {"minVersion", "maxVersion"}) {
    std::string v = t.Str(k);
    if (!v.empty() && v != "1.2" && v != "1.3")
      t.Fail(k, fmt::format("unsupported version {}", Quote(v)));
  }
  if (!tls13::KnownFingerprint(tc.fingerprint))
    t.Fail("fingerprint", fmt::format("unknown fingerprint {}", Quote(tc.fingerprint)));
  // Read and dropped: they take no part in dialling but are consumed before Finish like the used
  // members.
  t.Bool("enableSessionResumption");
  t.Bool("show");
  t.Bool("rejectUnknownSni");
  t.Finish();
}

void LoadReality(Reader t, reality::Config& rc) {
  rc.server_name = t.Str("serverName");
  rc.fingerprint = t.Str("fingerprint", "chrome");
  // An explicit empty string gets the same "chrome" default as an absent member.
  if (rc.fingerprint.empty()) rc.fingerprint = "chrome";
  if (!tls13::KnownFingerprint(rc.fingerprint))
    t.Fail("fingerprint", fmt::format("unknown fingerprint {}", Quote(rc.fingerprint)));
  auto key = reality::ParsePublicKey(t.Str("publicKey"));
  if (!key.ok())
    t.Fail("publicKey", key.error().message());
  else
    rc.public_key = *key;
  auto sid = reality::ParseShortId(t.Str("shortId"));
  if (!sid.ok())
    t.Fail("shortId", sid.error().message());
  else
    rc.short_id = *sid;
  rc.spider_x = t.Str("spiderX", "/");
  // An empty value becomes "/", so the [0] check below always has a character to look at.
  if (rc.spider_x.empty()) rc.spider_x = "/";
  if (rc.spider_x[0] != '/' || rc.spider_x.find_first_of("\r\n ") != std::string::npos)
    t.Fail("spiderX", fmt::format("must be a path: {}", Quote(rc.spider_x)));
  if (!t.Str("mldsa65Verify").empty()) t.Fail("mldsa65Verify", "is not supported by this core");
  t.Bool("show");
  // The crawl settings: this core fetches the one page and stops.
  t.Ignore("spiderY");
  t.Finish();
}

// "path?ed=2048": the early-data size moves out of the path.
void SplitEarlyData(StreamConfig& sc, Reader& r) {
  // Example: "/ws?ed=2048&x=1" leaves path "/ws?x=1" and early_data 2048; "/ws?ed=2048" leaves
  // "/ws".
  size_t q = sc.path.find('?');
  if (q == std::string::npos) return;
  std::string query = sc.path.substr(q + 1), rest;
  std::string base = sc.path.substr(0, q);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string part = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (part.rfind("ed=", 0) == 0) {
      std::string n = part.substr(3);
      // At most six digits keeps std::stoi within int range; with several "ed=" parts the last
      // valid one wins.
      if (n.empty() || n.size() > 6 || n.find_first_not_of("0123456789") != std::string::npos)
        r.Fail("path", fmt::format("bad early-data size in {}", Quote(sc.path)));
      else
        sc.early_data = std::stoi(n);
    } else if (!part.empty()) {
      // Empty parts are dropped, so "a&&b" is rebuilt as "a&b".
      rest += (rest.empty() ? "" : "&") + part;
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  sc.path = rest.empty() ? base : base + "?" + rest;
}

// Appends the "headers" object to sc.headers and stops at the first bad entry, keeping those
// accepted before it.
void LoadHeaders(Reader& r, StreamConfig& sc) {
  jsonx::Object h = r.Obj("headers");
  if (!h) return;
  for (const auto& [k, v] : *h) {
    if (!v.is_string()) {
      r.Fail("headers", "header values must be strings");
      return;
    }
    if (k.empty() || k.find_first_of(":\r\n ") != std::string::npos ||
        v.as_string()->find_first_of("\r\n") != std::string::npos) {
      r.Fail("headers", fmt::format("bad header {}", Quote(k)));
      return;
    }
    std::string lower = k;
    // Names are compared case-insensitively, so "HOST" and "Host" are both taken as the Host
    // header.
    for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "host") {
      // Host from the headers only fills an empty sc.host; callers read the "host" member first,
      // so that member wins.
      if (sc.host.empty()) sc.host = *v.as_string();
      continue;
    }
    // These headers are written by the upgrade or HTTP framing itself; a user copy would conflict
    // with it.
    if (lower == "upgrade" || lower == "connection" || lower.rfind("sec-websocket-", 0) == 0 ||
        lower == "content-length" || lower == "transfer-encoding") {
      r.Fail("headers", fmt::format("header {} is set by the transport", Quote(k)));
      return;
    }
    sc.headers.emplace_back(k, *v.as_string());
  }
}

void LoadGrpc(Reader g, StreamConfig& sc) {
  sc.service_name = g.Str("serviceName");
  sc.multi_mode = g.Bool("multiMode");
  sc.authority = g.Str("authority");
  sc.user_agent = g.Str("user_agent");
  for (const std::string* v : {&sc.service_name, &sc.authority, &sc.user_agent})
    if (v->find_first_of("\r\n") != std::string::npos)
      g.Fail("serviceName", "must not hold line breaks");
  // Seconds; 0 or absent keeps the defaults. Pings never come closer than 10 s apart.
  if (int64_t v = g.Int("idle_timeout", 0, 0, 1 << 30); v > 0)
    sc.idle_timeout = std::chrono::seconds(std::max<int64_t>(v, 10));
  if (int64_t v = g.Int("health_check_timeout", 0, 0, 1 << 30); v > 0)
    sc.health_check_timeout = std::chrono::seconds(v);
  // Window tuning: the connection's own HTTP/2 defaults serve.
  g.Bool("permit_without_stream");
  // Both are read and dropped; the value is not stored.
  g.Int("initial_windows_size", 0, 0, 1 << 30);
  g.Finish();
}

// "100-1000", "500" or a number; the bounds of a range.
bool ReadRange(Reader& r, std::string_view k, int64_t lo, int64_t hi, int64_t* from, int64_t* to) {
  // Accepts a string "a-b" or "a", a JSON number, or an object {from, to}. It returns true only
  // when *from and *to were set.
  jsonx::Value v = r.Get(k);
  if (v.is_null()) return false;
  std::string text;
  if (v.is_string()) {
    text = *v.as_string();
  } else if (auto n = jsonx::number(v)) {
    // A number is turned into text and parsed like a string, so 500 gives 500..500 and a negative
    // number fails on its leading '-'.
    text = fmt::format("{}", int64_t(*n));
  } else if (jsonx::Object o = jsonx::Obj(v)) {
    std::string err;
    // The object form gets its own error string, so its failure is reported once under this key
    // instead of per member; "to" defaults to "from".
    Reader rr(o, r.Path(k), &err);
    *from = rr.Int("from", lo, lo, hi);
    *to = rr.Int("to", *from, lo, hi);
    rr.Finish();
    if (!err.empty() || *to < *from) r.Fail(k, "must be a range of integers");
    return err.empty();
  }
  size_t dash = text.find('-');
  // Without a dash both ends are the same text: "500" gives a = b = "500".
  std::string a = text.substr(0, dash), b = dash == std::string::npos ? a : text.substr(dash + 1);
  auto digits = [](const std::string& x) {
    // Fewer than ten digits keeps std::stoll far below overflow.
    return !x.empty() && x.size() < 10 && x.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(a) || !digits(b) || std::stoll(a) > std::stoll(b) || std::stoll(a) < lo ||
      std::stoll(b) > hi) {
    r.Fail(k, fmt::format("must be a range from {} to {}", lo, hi));
    return false;
  }
  *from = std::stoll(a);
  *to = std::stoll(b);
  return true;
}

// Values change sc only when present and valid, so running this a second time for "extra" keeps
// top-level values it does not repeat.
void LoadXhttpMembers(Reader& x, StreamConfig& sc, std::string* err) {
  int64_t from, to;
  if (ReadRange(x, "xPaddingBytes", 0, 1 << 20, &from, &to)) {
    sc.padding_min = int(from);
    sc.padding_max = int(to);
  }
  // A range here is a bound per request; its lower end keeps every request within it.
  if (ReadRange(x, "scMaxEachPostBytes", 1, 1 << 26, &from, &to)) sc.max_post_bytes = size_t(from);
  // Only the lower end is kept: "10-50" gives 10 ms.
  if (ReadRange(x, "scMinPostsIntervalMs", 0, 60000, &from, &to))
    sc.min_post_interval_ms = int(from);
  // Assigned only when present, so a missing "noGRPCHeader" in "extra" does not reset the
  // top-level value.
  if (x.Has("noGRPCHeader")) sc.no_grpc_header = x.Bool("noGRPCHeader");
  x.Bool("noSSEHeader");
  // Server-side and multiplexing controls: one connection per tunnel (HTTP/1.1) or one shared
  // connection (HTTP/2) is what this core does.
  ReadRange(x, "scMaxBufferedPosts", 0, 1 << 20, &from, &to);
  ReadRange(x, "scStreamUpServerSecs", 0, 1 << 20, &from, &to);
  x.Obj("xmux");
  if (x.Has("downloadSettings")) x.Fail("downloadSettings", "is not supported by this core");
  std::string method = x.Str("uplinkHTTPMethod", "POST");
  // An empty method counts as the POST default.
  if (!method.empty() && method != "POST")
    x.Fail("uplinkHTTPMethod", "only POST is supported by this core");
  (void)err;
}

void LoadXhttp(Reader x, StreamConfig& sc, std::string* err) {
  sc.path = x.Str("path", "/");
  if (sc.path.empty()) sc.path = "/";
  if (sc.path.find_first_of("\r\n ") != std::string::npos)
    x.Fail("path", "must not hold blanks or line breaks");
  sc.host = x.Str("host");
  if (sc.host.find_first_of("\r\n ") != std::string::npos)
    x.Fail("host", "must not hold blanks or line breaks");
  sc.mode = x.Str("mode", "auto");
  if (sc.mode.empty()) sc.mode = "auto";
  // Any other mode fails; the mode string is stored as given.
  if (sc.mode != "auto" && sc.mode != "packet-up" && sc.mode != "stream-up" &&
      sc.mode != "stream-one")
    x.Fail("mode", fmt::format("unsupported mode {}", Quote(sc.mode)));
  LoadHeaders(x, sc);
  LoadXhttpMembers(x, sc, err);
  // "extra" holds the same members again; what it says wins.
  if (jsonx::Object extra = x.Obj("extra")) {
    // The nested Reader shares err and a path under "extra", so its failures join the same
    // message.
    Reader e(extra, x.Path("extra"), err);
    // Headers in "extra" are appended after the top-level ones, not replacing them.
    if (e.Has("headers")) LoadHeaders(e, sc);
    LoadXhttpMembers(e, sc, err);
    e.Finish();
  }
  x.Finish();
}

// Only checks the TCP settings objects; nothing from them is stored in sc.
void LoadTcp(Reader& r, StreamConfig&, std::string* err) { LoadTcpSettings(r, err); }

// "wsSettings" and "httpupgradeSettings": the same members, early data for ws alone.
void LoadUpgrade(Reader& r, StreamConfig& sc, std::string* err, bool ws) {
  const char* key = ws ? "wsSettings" : "httpupgradeSettings";
  // A missing settings object still yields a Reader, so the defaults below apply.
  jsonx::Object w = r.Obj(key);
  Reader wr(w, r.Path(key), err);
  sc.path = wr.Str("path", "/");
  if (sc.path.empty()) sc.path = "/";
  // The empty-to-"/" rewrite above guarantees sc.path[0] exists here.
  if (sc.path[0] != '/') wr.Fail("path", fmt::format("must begin with \"/\": {}", Quote(sc.path)));
  if (sc.path.find_first_of("\r\n ") != std::string::npos)
    wr.Fail("path", "must not hold blanks or line breaks");
  sc.host = wr.Str("host");
  LoadHeaders(wr, sc);
  if (sc.host.find_first_of("\r\n ") != std::string::npos)
    wr.Fail("host", "must not hold blanks or line breaks");
  wr.Bool("acceptProxyProtocol");
  if (ws) {
    // The query is split first, then a positive "maxEarlyData" overrides it: "/?ed=2048" with
    // maxEarlyData 4096 gives 4096.
    SplitEarlyData(sc, wr);
    int ed = int(wr.Int("maxEarlyData", 0, 0, 1 << 20));
    if (ed > 0) sc.early_data = ed;
    wr.Str("earlyDataHeaderName");
    wr.Int("heartbeatPeriod", 0, 0, 1 << 20);
    if (wr.Bool("useBrowserForwarding"))
      wr.Fail("useBrowserForwarding", "is not supported by this core");
  }
  wr.Finish();
}

void LoadWs(Reader& r, StreamConfig& sc, std::string* err) { LoadUpgrade(r, sc, err, true); }

void LoadHttpUpgrade(Reader& r, StreamConfig& sc, std::string* err) {
  LoadUpgrade(r, sc, err, false);
}

void LoadGrpcMember(Reader& r, StreamConfig& sc, std::string* err) {
  LoadGrpc(Reader(r.Obj("grpcSettings"), r.Path("grpcSettings"), err), sc);
}

void LoadXhttpMember(Reader& r, StreamConfig& sc, std::string* err) {
  // "splithttpSettings" is read only when "xhttpSettings" is absent.
  const char* key = r.Has("xhttpSettings") ? "xhttpSettings" : "splithttpSettings";
  LoadXhttp(Reader(r.Obj(key), r.Path(key), err), sc, err);
}

// gRPC needs h2; http/1.1 may follow it as in a browser's list.
std::vector<std::string> GrpcAlpn(const std::vector<std::string>& listed) {
  // Example: ["http/1.1","h2"] gives ["h2","http/1.1"], an empty list gives ["h2"], and other
  // names are dropped.
  std::vector<std::string> out{"h2"};
  for (const std::string& p : listed)
    if (p == "http/1.1") out.push_back(p);
  return out;
}

std::vector<std::string> XhttpAlpn(const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  // Keeps "h2" and "http/1.1" in the listed order without duplicates; other names are dropped.
  for (const std::string& p : listed)
    if ((p == "h2" || p == "http/1.1") && std::find(out.begin(), out.end(), p) == out.end())
      out.push_back(p);
  // Example: ["h3"] or [] both offer ["h2","http/1.1"].
  if (out.empty()) out = {"h2", "http/1.1"};
  return out;
}

// One entry per transport, by the name "network" gives it: how its settings are read and how a
// connection through it starts.
struct Transport {
  std::string_view name;
  std::string_view alias;  // an older name read the same way
  void (*load)(Reader& stream_settings, StreamConfig& sc, std::string* err);
  // Carried by HTTP requests on connections of its own; none: TCP (and TLS) dialled here.
  asio::awaitable<Result<StreamPtr>> (*dial)(Instance* inst, const Destination& server,
                                             const StreamConfig& sc, const SockoptConfig& so,
                                             std::chrono::milliseconds limit);
  // An HTTP/1.1 upgrade on top of TCP (and TLS); none: the stream is used as it is.
  asio::awaitable<Result<StreamPtr>> (*upgrade)(StreamPtr s, const StreamConfig& sc,
                                                const std::string& host);
  // The TLS ALPN offered from the listed one; none: the list as it is (an upgrade: http/1.1).
  std::vector<std::string> (*alpn)(const std::vector<std::string>& listed);
};

// At most one of dial and upgrade is set in every entry; an empty alias never matches because
// FindTransport skips it.
const Transport kTransports[] = {
    {"tcp", "raw", LoadTcp, nullptr, nullptr, nullptr},
    {"ws", "", LoadWs, nullptr, ws::Client, nullptr},
    {"httpupgrade", "", LoadHttpUpgrade, nullptr, HttpUpgradeClient, nullptr},
    {"grpc", "", LoadGrpcMember, DialGrpc, nullptr, GrpcAlpn},
    {"xhttp", "splithttp", LoadXhttpMember, DialXhttp, nullptr, XhttpAlpn},
};

const Transport* FindTransport(std::string_view network) {
  for (const Transport& t : kTransports)
    if (t.name == network || (!t.alias.empty() && t.alias == network)) return &t;
  return nullptr;
}

}  // namespace

Result<StreamConfig> ParseStreamConfig(const jsonx::Object& st, const std::string& path) {
  StreamConfig sc;
  // A null settings object yields the defaults without any validation.
  if (!st) return sc;
  std::string err;
  Reader r(st, path, &err);
  sc.network = r.Str("network", "tcp");
  if (sc.network.empty()) sc.network = "tcp";
  const Transport* transport = FindTransport(sc.network);
  // Aliases are normalized here, so "raw" is stored as "tcp" and "splithttp" as "xhttp"; later
  // lookups use the canonical name.
  if (transport) sc.network = std::string(transport->name);
  sc.security = r.Str("security", "none");
  if (sc.security.empty()) sc.security = "none";
  r.Ignore("sockopt");  // the outbound's common members
  if (!transport) r.Fail("network", fmt::format("unsupported transport {}", Quote(sc.network)));
  if (sc.security != "none" && sc.security != "tls" && sc.security != "reality")
    r.Fail("security", fmt::format("unsupported security {}", Quote(sc.security)));
  if (sc.security == "tls") {
    jsonx::Object t = r.Obj("tlsSettings");
    LoadTls(Reader(t, r.Path("tlsSettings"), &err), sc.tls);
  }
  if (sc.security == "reality") {
    jsonx::Object t = r.Obj("realitySettings");
    // The failure is recorded but LoadReality still runs on the null object, so its own member
    // errors are collected too.
    if (!t) r.Fail("realitySettings", "is required with security \"reality\"");
    LoadReality(Reader(t, r.Path("realitySettings"), &err), sc.reality);
  }
  // Loaders report through err as well, so every error lands in one message before the check
  // below.
  if (transport) transport->load(r, sc, &err);
  // Settings of transports that are not chosen change nothing; they are left unread on purpose.
  for (const char* k :
       {"tcpSettings", "rawSettings", "wsSettings", "httpupgradeSettings", "grpcSettings",
        "xhttpSettings", "splithttpSettings", "kcpSettings", "quicSettings", "httpSettings",
        "dsSettings", "tlsSettings", "realitySettings"})
    r.Ignore(k);
  // Finish runs after the Ignore loop, so untaken transport sections are not reported.
  r.Finish();
  // Returns the combined message of every Reader that failed.
  if (!err.empty()) return Error(err);
  return sc;
}

// No header obfuscation.
void LoadTcpSettings(Reader& r, std::string* err) {
  // Both spellings are checked when both are present.
  for (const char* k : {"tcpSettings", "rawSettings"}) {
    jsonx::Object t = r.Obj(k);
    if (!t) continue;
    Reader tr(t, r.Path(k), err);
    if (jsonx::Object h = tr.Obj("header")) {
      Reader hr(h, tr.Path("header"), err);
      std::string type = hr.Str("type", "none");
      // Any header type other than "none" fails; an absent type passes.
      if (type != "none") hr.Fail("type", fmt::format("unsupported header {}", Quote(type)));
      hr.Finish();
    }
    tr.Bool("acceptProxyProtocol");
    tr.Finish();
  }
}

// Folds the chain: acc = H(c0), then acc = H(acc || H(ci)); for three certificates it is
// H(H(H(c0)||H(c1))||H(c2)). An empty chain yields the zero-initialized array.
std::array<uint8_t, 32> ChainHash(const std::vector<std::vector<uint8_t>>& der_chain) {
  pcrypto::Bytes acc;
  for (const auto& cert : der_chain) {
    pcrypto::Bytes h = pcrypto::Sha256(cert);
    if (acc.empty()) {
      acc = h;
    } else {
      acc.insert(acc.end(), h.begin(), h.end());
      acc = pcrypto::Sha256(acc);
    }
  }
  std::array<uint8_t, 32> out{};
  if (acc.size() == 32) std::copy(acc.begin(), acc.end(), out.begin());
  return out;
}

namespace {

// Our TLS 1.3 client in the configured browser's shape; pins are checked on its chain.
asio::awaitable<Result<StreamPtr>> BrowserTls(StreamPtr raw, const StreamConfig& sc,
                                              const std::string& address,
                                              const std::vector<std::string>& alpn,
                                              std::string* negotiated) {
  tls13::ClientOptions o;
  // Without a configured server name the dialled address is sent as SNI.
  o.server_name = sc.tls.server_name.empty() ? address : sc.tls.server_name;
  o.fingerprint = sc.tls.fingerprint;
  o.verify = !sc.tls.allow_insecure;
  o.alpn = alpn;
  // TLS 1.2 is allowed as well as 1.3.
  o.tls12 = true;
  auto c = co_await tls13::Handshake(raw, o);
  if (!c.ok()) co_return c.error();
  if (!sc.tls.pinned_chain_sha256.empty()) {
    auto got = ChainHash((*c)->chain());
    bool match = false;
    // Any single pin matching the chain hash is enough.
    for (const auto& pin : sc.tls.pinned_chain_sha256) match = match || pin == got;
    if (!match) {
      (*c)->Close();
      co_return Errorf("tls {}: the certificate chain does not match the pinned hash",
                       o.server_name);
    }
  }
  *negotiated = (*c)->alpn();
  co_return StreamPtr(*c);
}

// Atomic exchange makes the ALPN warning print once per process even with concurrent dials.
std::atomic<bool> upgrade_alpn_logged{false};

// Tags the error with kHandshakeFailed so callers can tell handshake failures from dial failures.
Error HandshakeError(Error e) { return std::move(e.WithKind(kHandshakeFailed)); }

}  // namespace

std::vector<std::string> OfferedAlpn(const StreamConfig& sc) {
  const std::vector<std::string>& listed = sc.tls.alpn;
  const Transport* transport = FindTransport(sc.network);
  if (transport && transport->upgrade) {
    // An upgrade needs HTTP/1.1: a server that picks h2 cannot answer it.
    bool other = false;
    // Example: ["h2","http/1.1"] logs the warning once and offers ["http/1.1"]; an empty or
    // ["http/1.1"] list offers it silently.
    for (const std::string& p : listed) other = other || p != "http/1.1";
    if (other && !upgrade_alpn_logged.exchange(true))
      Logf(Severity::kWarning,
           "{}: offering only ALPN \"http/1.1\" instead of {}: the upgrade needs it", sc.network,
           fmt::join(listed, ","));
    return {"http/1.1"};
  }
  // Transports without an upgrade or an ALPN rule, like "tcp" or an unknown name, pass the list
  // through unchanged.
  if (transport && transport->alpn) return transport->alpn(listed);
  return listed;
}

asio::awaitable<Result<SecureConn>> DialSecure(Instance* inst, const Destination& server,
                                               const StreamConfig& sc, const SockoptConfig& so,
                                               std::chrono::milliseconds limit,
                                               const std::vector<std::string>& alpn) {
  auto ex = co_await asio::this_coro::executor;
  // The clock starts before the TCP dial, so TLS gets only what the dial left of limit.
  auto start = std::chrono::steady_clock::now();
  auto tcp = co_await DialTcp(inst, server, so, so.domain_strategy, limit);
  if (!tcp.ok()) co_return tcp.error();
  auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start);
  // Clamped to 1 ms so the deadline is always armed with a positive span, even when the dial used
  // up the limit.
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  // The handshakes above TCP run against one deadline; closing the socket wakes them.
  std::shared_ptr<TcpStream> raw = *tcp;
  auto timed_out = std::make_shared<bool>(false);
  std::optional<Deadline> dl;
  dl.emplace(ex, left, [raw, timed_out] {
    *timed_out = true;
    raw->Close();
  });
  // name starts as the server address and is replaced by the SNI actually used; security "none"
  // returns the raw TCP stream.
  SecureConn out{raw, "", server.address.String()};
  const std::string address = out.name;
  if (sc.security == "tls") {
    TlsConfig tc = sc.tls;
    tc.alpn = alpn;
    // Placeholder error so t can be reassigned from either branch below.
    Result<StreamPtr> t = Error("");
    if (!sc.tls.fingerprint.empty()) {
      t = co_await BrowserTls(raw, sc, address, alpn, &out.alpn);
      // Retries only on kOldVersion and only if the deadline has not fired; other failures fall
      // through to the error below.
      if (!t.ok() && t.error().Is(tls13::kOldVersion) && !*timed_out) {
        // An older server in a form ours does not finish (a TLS 1.2 suite without ECDHE and
        // AEAD, TLS 1.1): libssl on a fresh connection.
        Logf(Severity::kInfo, "{}; trying again without the browser's shape", t.error().message());
        raw->Close();
        // The retry dials with the full limit and re-arms the deadline with the earlier left,
        // capturing the new socket.
        auto again = co_await DialTcp(inst, server, so, so.domain_strategy, limit);
        if (!again.ok()) co_return again.error();
        raw = *again;
        dl.emplace(ex, left, [raw, timed_out] {
          *timed_out = true;
          raw->Close();
        });
        t = co_await TlsHandshake(raw, tc, address);
        // Only the libssl path reads ALPN through NegotiatedAlpn; BrowserTls already wrote it into
        // out.alpn.
        if (t.ok()) out.alpn = NegotiatedAlpn(*t);
      }
    } else {
      t = co_await TlsHandshake(raw, tc, address);
      if (t.ok()) out.alpn = NegotiatedAlpn(*t);
    }
    if (!t.ok())
      co_return HandshakeError(*timed_out ? Errorf("tls {}: timed out", server.HostPort())
                                          : t.error());
    out.stream = *t;
    if (!sc.tls.server_name.empty()) out.name = sc.tls.server_name;
  } else if (sc.security == "reality") {
    reality::Config rc = sc.reality;
    if (rc.server_name.empty()) rc.server_name = address;
    auto t = co_await reality::Handshake(raw, rc);
    if (!t.ok())
      co_return HandshakeError(*timed_out ? Errorf("reality {}: timed out", server.HostPort())
                                          : t.error());
    out.stream = *t;
    out.alpn = (*t)->alpn();
    out.name = rc.server_name;
  }
  dl->Cancel();
  // Checked after Cancel: if the deadline fired during a handshake that still returned, the result
  // is discarded.
  if (*timed_out) co_return HandshakeError(Errorf("{}: timed out", server.HostPort()));
  co_return out;
}

asio::awaitable<Result<StreamPtr>> DialStream(Instance* inst, const Destination& server,
                                              const StreamConfig& sc, const SockoptConfig& so,
                                              std::chrono::milliseconds limit) {
  // Transports with their own dial handle TCP, TLS and timing themselves and skip everything
  // below.
  const Transport* transport = FindTransport(sc.network);
  if (!transport) co_return Errorf("unsupported transport {}", Quote(sc.network));
  if (transport->dial) co_return co_await transport->dial(inst, server, sc, so, limit);
  auto ex = co_await asio::this_coro::executor;
  auto start = std::chrono::steady_clock::now();
  auto sec = co_await DialSecure(inst, server, sc, so, limit, OfferedAlpn(sc));
  if (!sec.ok()) co_return sec.error();
  StreamPtr s = sec->stream;
  if (!transport->upgrade) co_return s;
  // Only "tls" is checked; an empty ALPN means the server chose none, which is accepted.
  if (sc.security == "tls" && !sec->alpn.empty() && sec->alpn != "http/1.1") {
    s->Close();
    co_return HandshakeError(
        Errorf("{} {}: the server chose ALPN {} where an upgrade needs http/1.1", sc.network,
               server.HostPort(), Quote(sec->alpn)));
  }
  auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start);
  // Same 1 ms floor as in DialSecure, measured from this call's own start.
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  auto timed_out = std::make_shared<bool>(false);
  Deadline dl(ex, left, [s, timed_out] {
    *timed_out = true;
    s->Close();
  });
  // Without a configured host, Host is the SNI name or, failing that, the dialled address.
  std::string host = sc.host.empty() ? sec->name : sc.host;
  // The Host header carries the port unless it is the scheme's default.
  bool default_port = server.port == (sc.security != "none" ? 443 : 80);
  if (sc.host.empty() && !default_port) {
    Destination d = server;
    d.address = Address::Parse(host);
    host = d.HostPort();
  }
  Result<StreamPtr> u = co_await transport->upgrade(s, sc, host);
  dl.Cancel();
  // A fired deadline wins over the upgrade's own result, since the closed stream is what made it
  // return.
  if (*timed_out) {
    s->Close();
    co_return HandshakeError(Errorf("{} {}: timed out", sc.network, server.HostPort()));
  }
  if (!u.ok()) co_return HandshakeError(u.error());
  co_return *u;
}

}  // namespace orv::core
