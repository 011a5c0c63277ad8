/*
 * Performs HTTP(S) GET-style fetches and bare connections over libcurl, with deadlines, a body
 * cap, its own redirect following and errors mapped to neterr kinds. Fetch builds a fresh heap
 * Session for each hop, and Prepare configures it: URL check, time budget, optional custom lookup
 * pinned through CURLOPT_RESOLVE, trust roots, and either a SOCKS proxy or a socket hook. During
 * the perform, the callbacks record progress in the session's Transfer, and MapFailure reads those
 * flags before the curl code. Open runs Prepare with CONNECT_ONLY, and the returned Conn keeps the
 * Session alive so Send and Recv can drive the socket with poll.
 */
#include "httpc/httpc.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "base/caller.h"
#include "base/neterr.h"
#include "base/url.h"

namespace orv::httpc {
namespace ne = orv::neterr;
using Clock = std::chrono::steady_clock;

// Owns one easy handle and the two header and resolve lists it points into; curl_easy_init may
// yield null, which Prepare reports.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  // The handle is cleaned up before the lists it may still reference are freed.
  ~Easy() {
    if (h) curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  const Request* req = nullptr;
  Response* resp = nullptr;
  // Set per hop to hop start plus header_limit; OnProgress aborts once it passes while
  // headers_done is false.
  Clock::time_point header_deadline;
  // True after the blank line that ends a header block, and cleared again by any later status
  // line, for example after an interim response.
  bool headers_done = false;
  bool header_timeout = false;
  bool full = false;      // max_body reached: reading stopped on purpose
  bool given_up = false;  // the client it was for went away
  std::optional<Error> hook_error;
  // Checked by OnProgress so a transfer stops once its caller's signal fires.
  std::shared_ptr<const Signal> gone;  // of the request's caller, if any
};

// One handle set up for one hop: Fetch performs it as a transfer, Open as a bare connect.
// Lives on the heap, as libcurl keeps pointers into it until the handle goes.
struct Session {
  // A copy, so the pointer in t and the strings handed to the handle stay valid for the handle's
  // life.
  Request req;  // the handle's callbacks read it
  Easy e;
  Transfer t;
  Response resp;
  std::string url;
  std::string proxy;
  // Null for plain http or when no store could be had; otherwise OnSSLContext gets its raw
  // pointer.
  std::shared_ptr<X509_STORE> roots;  // kept while the handle may still make its TLS context
  // libcurl writes its detail text here; MapFailure searches it to classify TLS handshake
  // failures.
  char errbuf[CURL_ERROR_SIZE] = {0};
};

namespace {

// curl_global_init runs at most once per process, before the first handle is made in Open or
// Fetch.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Appends body bytes up to max_body; returning less than len makes libcurl abort with
// CURLE_WRITE_ERROR, which Fetch accepts when full is set. Example: max_body 10, body 8, chunk 5
// gives room 2, so 2 bytes are kept, truncated is true and reading stops. A chunk exactly filling
// the room also stops reading, but leaves truncated false.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string& body = t->resp->body;
  size_t room = t->req->max_body - std::min(t->req->max_body, body.size());
  if (len >= room) {
    body.append(data, room);
    t->resp->truncated = len > room;
    t->full = true;
    return 0;  // stop reading: the rest is never fetched
  }
  body.append(data, len);
  return len;
}

// Tracks only where header blocks end; the header bytes themselves are not kept.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (len == 2 && data[0] == '\r' && data[1] == '\n') t->headers_done = true;
  if (len >= 5 && std::string_view(data, 5) == "HTTP/") t->headers_done = false;  // next status
  return len;
}

// A nonzero return makes libcurl abort the transfer. The caller check comes first, so a departed
// caller wins over a header timeout. Once headers are done, header_limit no longer applies and
// only the overall timeout bounds the body.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->gone && t->gone->Fired()) {
    t->given_up = true;
    return 1;
  }
  if (!t->headers_done && Clock::now() > t->header_deadline) {
    t->header_timeout = true;
    return 1;
  }
  return 0;
}

// Formats a socket address as "ip:port", bracketing IPv6 as "[ip]:port"; any family other than
// AF_INET6 is read as IPv4.
std::string AddressText(const sockaddr* sa) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in6->sin6_port));
  }
  auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &in4->sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(in4->sin_port));
}

// Makes the socket itself (close-on-exec) so the direct.control hook can act on it before libcurl
// connects. On a hook failure the socket is closed and hook_error is kept, which MapFailure
// reports as a dial error ahead of libcurl's own code.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) {
    t->hook_error = PosixError("socket", errno);
    return CURL_SOCKET_BAD;
  }
  if (t->req->direct.control) {
    const char* network = addr->family == AF_INET6 ? "tcp6" : "tcp4";
    Status st = t->req->direct.control(network, AddressText(&addr->addr), fd);
    if (!st.ok()) {
      ::close(fd);
      t->hook_error = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  return fd;
}

// Turns libcurl's SOCKS proxy error into an error; only an expired TTL counts as a timeout, and
// authentication failures are not wrapped as a connect operation.
Error ProxyError(CURL* h) {
  long px = 0;
  curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &px);
  switch (px) {
    case CURLPX_REPLY_CONNECTION_REFUSED:
      return ne::Op("socks connect", Error("connection refused"), false);
    case CURLPX_REPLY_HOST_UNREACHABLE:
      return ne::Op("socks connect", Error("host unreachable"), false);
    case CURLPX_REPLY_NETWORK_UNREACHABLE:
      return ne::Op("socks connect", Error("network unreachable"), false);
    case CURLPX_REPLY_TTL_EXPIRED:
      return ne::Op("socks connect", ne::Timeout("TTL expired"), true);
    case CURLPX_RECV_CONNECT:
    case CURLPX_RECV_AUTH:
    case CURLPX_RECV_REQACK:
    case CURLPX_RECV_ADDRESS:
      return ne::Op("socks connect", ne::Make(ne::kEOF, "EOF"), false);
    case CURLPX_REPLY_NOT_ALLOWED:
      return ne::Op("socks connect", Error("connection not allowed by ruleset"), false);
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED:
      return ne::Op("socks connect", Error("command not supported"), false);
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED:
      return ne::Op("socks connect", Error("address type not supported"), false);
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE:
      return ne::Op("socks connect", Error("general SOCKS server failure"), false);
    case CURLPX_USER_REJECTED:
      return Error("socks: username/password authentication failed");
    case CURLPX_NO_AUTH:
      return Error("socks: no acceptable authentication methods");
    case CURLPX_REQUEST_FAILED:
      return ne::Op("socks connect", Error("request refused by the proxy"), false);
    default:
      return ne::Op("socks connect", Error("proxy handshake failed"), false);
  }
}

// Chain-building failures all become the unknown-authority kind, a name mismatch becomes the
// host-name kind, and any other result keeps OpenSSL's own text.
Error TLSVerifyError(CURL* h) {
  long vr = 0;
  curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &vr);
  switch (vr) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return ne::Make(ne::kUnknownAuthority, "x509: certificate signed by unknown authority");
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return ne::Make(ne::kHostname, "x509: certificate is not valid for this host name");
    case X509_V_OK:
      // libcurl checks the name itself after a chain that verified.
      return ne::Make(ne::kHostname, "x509: certificate is not valid for this host name");
    default:
      return ne::Make(ne::kTLSVerify, std::string("x509: ") + X509_verify_cert_error_string(vr));
  }
}

// Zero when libcurl recorded no OS error.
long OsErrno(CURL* h) {
  long e = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &e);
  return e;
}

// A download nobody waits for any more: its control client went away.
Error GivenUp() { return ne::Make(ne::kURL, "given up: the client that asked went away"); }

// The flags are checked before rc, because aborts from callbacks reach here only as generic curl
// codes. A timeout with zero connect time is counted as a dial timeout; otherwise headers_done
// tells header wait from body read. A write error without a full body falls to the default case.
Error MapFailure(CURLcode rc, CURL* h, const Transfer& t, std::string_view errbuf) {
  if (t.given_up) return GivenUp();
  if (t.hook_error) return ne::Op("dial", *t.hook_error, false);
  if (t.header_timeout) return ne::Timeout("timeout awaiting response headers");
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ne::DNS("lookup failed: no such host", false);
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
      if (connected == 0) return ne::Op("dial", ne::Timeout("i/o timeout"), true);
      return ne::Timeout(t.headers_done ? "timeout reading the body"
                                        : "timeout awaiting response headers");
    }
    case CURLE_COULDNT_CONNECT: {
      long e = OsErrno(h);
      if (e != 0) return ne::Op("dial", PosixError("connect", static_cast<int>(e)), e == ETIMEDOUT);
      return ne::Op("dial", Error("connection failed"), false);
    }
    case CURLE_PROXY:
      return ProxyError(h);
    case CURLE_PEER_FAILED_VERIFICATION:
      return TLSVerifyError(h);
    case CURLE_SSL_CONNECT_ERROR:
      if (errbuf.find("wrong version number") != std::string_view::npos ||
          errbuf.find("packet length too long") != std::string_view::npos ||
          errbuf.find("record layer failure") != std::string_view::npos) {
        return ne::Make(ne::kTLSRecordHeader,
                        "tls: first record does not look like a TLS handshake");
      }
      if (errbuf.find("unexpected eof") != std::string_view::npos) {
        return ne::Make(ne::kEOF, "tls: handshake ended early: EOF");
      }
      return Error("tls: handshake failure");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      long e = OsErrno(h);
      const char* op = rc == CURLE_SEND_ERROR ? "write" : "read";
      if (e != 0) return ne::Op(op, PosixError(op, static_cast<int>(e)), e == ETIMEDOUT);
      return ne::Op(op, ne::Make(ne::kUnexpectedEOF, "unexpected EOF"), false);
    }
    case CURLE_GOT_NOTHING:
      return ne::Make(ne::kEOF, "EOF");
    case CURLE_PARTIAL_FILE:
      return ne::Make(ne::kUnexpectedEOF, "unexpected EOF");
    default:
      return ne::Make(ne::kURL, curl_easy_strerror(rc), false);
  }
}

// Only these redirect codes are followed; 300 and 304 end the fetch like any other status.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Copies the text first because inet_pton needs a NUL-terminated string; a literal needs no
// lookup.
bool IsIPLiteral(std::string_view host) {
  in6_addr a6;
  in_addr a4;
  std::string h(host);
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

// The token character set for HTTP header names.
bool IsToken(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kExtra.find(c) != std::string_view::npos;
}

// Rejects CR, LF and NUL, so a value cannot end its header line early or add another line.
bool HeaderValueOK(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Passes the count as milliseconds, at least 1, because libcurl reads a timeout of 0 as no timeout
// at all.
long Ms(Duration d) { return static_cast<long>(std::max<int64_t>(1, d.count())); }

// Trust anchors read once per file (empty: the system's) and shared by every connection:
// parsing the system bundle costs tens of milliseconds, and the probes open dozens of
// connections at once. Null when the file cannot be read (libcurl then reports it).
X509_STORE* TrustStore(const std::string& ca_file) {
  // The map is never destroyed and stores are never freed, so raw pointers handed out stay valid
  // for the process. A failed load is not cached, so it is tried again on the next call.
  static std::mutex mu;
  static auto* cache = new std::map<std::string, X509_STORE*>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache->find(ca_file);
  if (it != cache->end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  bool ok = ca_file.empty() ? X509_STORE_set_default_paths(store) == 1
                            : X509_STORE_load_file(store, ca_file.c_str()) == 1;
  if (!ok) {
    X509_STORE_free(store);
    return nullptr;
  }
  (*cache)[ca_file] = store;
  return store;
}

// The hook installed by SetSystemRoots, read under mu.
struct SystemRoots {
  std::mutex mu;
  std::function<std::shared_ptr<X509_STORE>()> fn;
};
SystemRoots& TheSystemRoots() {
  static auto* r = new SystemRoots;
  return *r;
}

// The hook is copied under the lock but called outside it, so a slow hook does not block
// SetSystemRoots. A hook returning null yields null with no fallback. Otherwise a cached store is
// wrapped with a no-op deleter, since the cache owns it.
std::shared_ptr<X509_STORE> RootsFor(const std::string& ca_file) {
  if (ca_file.empty()) {
    std::function<std::shared_ptr<X509_STORE>()> fn;
    {
      std::lock_guard<std::mutex> lock(TheSystemRoots().mu);
      fn = TheSystemRoots().fn;
    }
    if (fn) return fn();
  }
  // The cache keeps these for the process.
  X509_STORE* store = TrustStore(ca_file);
  return store ? std::shared_ptr<X509_STORE>(store, [](X509_STORE*) {}) : nullptr;
}

// set1 takes its own reference on the store, so the TLS context keeps it even after the session's
// pointer is released.
CURLcode OnSSLContext(CURL*, void* ctx, void* store) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// Accepts only http or https URLs with a non-empty host that pass WholeAuthority.
std::optional<boost::urls::url_view> ParseFetchable(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // The scheme is read without regard to case, as the allowlist and the subscription service
  // read it.
  if (!parsed || !WholeAuthority(*parsed) ||
      (parsed->scheme_id() != boost::urls::scheme::http &&
       parsed->scheme_id() != boost::urls::scheme::https) ||
      parsed->host_address().empty()) {
    return std::nullopt;
  }
  return *parsed;
}

// Rejects empty names, names containing a colon, and names or values containing CR, LF or NUL.
Status ValidHeaders(const Request& req) {
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || !HeaderValueOK(k) || !HeaderValueOK(v) || k.find(':') != std::string::npos) {
      return Error("invalid header field");
    }
  }
  return OkStatus();
}

// Everything but the transfer's own callbacks: address, limits, TLS, proxy or direct sockets.
Status Prepare(Session& s, Clock::time_point deadline) {
  const Request& req = s.req;
  auto parsed = ParseFetchable(s.url);
  if (!parsed) return ne::Make(ne::kURL, "unsupported URL");
  const auto hop_start = Clock::now();
  // A hop reached after the deadline fails before any handle option is set.
  if (hop_start >= deadline) return ne::Timeout("timeout before the request was sent");
  auto remaining = std::chrono::duration_cast<Duration>(deadline - hop_start);
  Easy& e = s.e;
  if (!e.h) return Error("http client unavailable");
  s.t.req = &req;
  s.t.resp = &s.resp;
  // Each hop gets the full header_limit from its own start, still bounded by the shared total
  // timeout.
  s.t.header_deadline = hop_start + req.header_limit;
  if (const Caller* c = CurrentCaller()) s.t.gone = c->gone;

  // The connect budget never exceeds what is left of the total deadline.
  Duration connect = std::min(req.connect_limit, remaining);
  // The custom lookup is skipped with SOCKS, because socks5h lets the proxy resolve names, and
  // also for IP literals.
  if (!req.socks && req.direct.lookup) {
    std::string host = parsed->host_address();
    if (!IsIPLiteral(host)) {
      auto ips = req.direct.lookup(host, connect);
      if (!ips.ok()) {
        const Error& le = ips.error();
        if (le.Is(ne::kDNS)) return le;
        return ne::DNS("lookup failed: " + le.message(), ne::AnyTimeout(le));
      }
      if (ips->empty()) return ne::DNS("lookup failed: no such host", false);
      std::string port(parsed->port());
      if (port.empty()) port = parsed->scheme_id() == boost::urls::scheme::https ? "443" : "80";
      std::string entry = host + ":" + port + ":";
      for (size_t i = 0; i < ips->size(); ++i) {
        const std::string& ip = (*ips)[i];
        if (i) entry += ",";
        entry += ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
      }
      e.resolve = curl_slist_append(e.resolve, entry.c_str());
      curl_easy_setopt(e.h, CURLOPT_RESOLVE, e.resolve);
      auto used = std::chrono::duration_cast<Duration>(Clock::now() - hop_start);
      // Time spent in the lookup comes out of the connect budget, with at least 1 left.
      connect = std::max(Duration(1), connect - used);
    }
  }

  curl_easy_setopt(e.h, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, s.errbuf);
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by Fetch itself, so each hop is checked, re-resolved and given its own
  // Session.
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  // Each hop uses a new connection and leaves none behind for reuse.
  curl_easy_setopt(e.h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e.h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, Ms(connect));
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, Ms(remaining));
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Only a hop that speaks TLS needs the roots; reading the bundle costs tens of milliseconds.
  s.roots = parsed->scheme_id() == boost::urls::scheme::https ? RootsFor(req.ca_file) : nullptr;
  if (s.roots) {
    // Unsetting the file and directory stops libcurl from loading its own bundle; the shared store
    // is installed through the SSL context callback instead.
    curl_easy_setopt(e.h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e.h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e.h, CURLOPT_SSL_CTX_FUNCTION, OnSSLContext);
    curl_easy_setopt(e.h, CURLOPT_SSL_CTX_DATA, s.roots.get());
  } else if (!req.ca_file.empty()) {
    curl_easy_setopt(e.h, CURLOPT_CAINFO, req.ca_file.c_str());
  }
  curl_easy_setopt(e.h, CURLOPT_HTTP_VERSION,
                   req.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // Progress must be enabled, or the xferinfo callback that enforces the caller and header checks
  // is never called.
  curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &s.t);
  if (req.socks) {
    // The proxy always listens on loopback; socks5h sends the host name to the proxy for
    // resolving.
    s.proxy = fmt::format("socks5h://127.0.0.1:{}", req.socks->port);
    curl_easy_setopt(e.h, CURLOPT_PROXY, s.proxy.c_str());
    if (!req.socks->user.empty()) {
      curl_easy_setopt(e.h, CURLOPT_PROXYUSERNAME, req.socks->user.c_str());
      curl_easy_setopt(e.h, CURLOPT_PROXYPASSWORD, req.socks->pass.c_str());
      // With SOCKS5, the basic flag selects username and password authentication.
      curl_easy_setopt(e.h, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_BASIC));
    } else {
      curl_easy_setopt(e.h, CURLOPT_SOCKS5_AUTH, static_cast<long>(CURLAUTH_NONE));
    }
  } else {
    curl_easy_setopt(e.h, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(e.h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(e.h, CURLOPT_OPENSOCKETDATA, &s.t);
    curl_easy_setopt(e.h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e.h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(e.h, CURLOPT_TCP_KEEPINTVL, 30L);
  }
  return OkStatus();
}

// Clamped to the range 0 to 2^30 so it fits poll's int timeout; a past deadline gives 0.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Waits until the connection's socket is ready for events or the deadline passed.
bool Await(CURL* h, short events, Clock::time_point deadline) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &fd);
  if (fd == CURL_SOCKET_BAD) return false;
  pollfd p{fd, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, RemainingMs(deadline));
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

Error IOTimeout(std::string_view op) { return ne::Op(op, ne::Timeout("i/o timeout"), true); }

// An OS errno is preferred; without one, send and recv errors read as an unexpected EOF, and other
// codes keep libcurl's text.
Error IOError(std::string_view op, CURLcode rc, CURL* h) {
  long e = OsErrno(h);
  if (e != 0) return ne::Op(op, PosixError(op, static_cast<int>(e)), e == ETIMEDOUT);
  if (rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR) {
    return ne::Op(op, ne::Make(ne::kUnexpectedEOF, "unexpected EOF"), false);
  }
  return ne::Op(op, Error(curl_easy_strerror(rc)), false);
}

}  // namespace

bool Fetchable(std::string_view url) { return ParseFetchable(url).has_value(); }

// Consulted only for sessions prepared afterwards, and only when a request gives no ca_file.
void SetSystemRoots(std::function<std::shared_ptr<X509_STORE>()> roots) {
  std::lock_guard<std::mutex> lock(TheSystemRoots().mu);
  TheSystemRoots().fn = std::move(roots);
}

// Names containing any non-token character come back unchanged. Otherwise the first letter and
// each letter after a hyphen become upper case and the rest lower case. For example,
// "content-TYPE" becomes "Content-Type" and "x_y" becomes "X_y".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (char c : out) {
    if (!IsToken(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Holding the Session keeps the connect-only handle and the data its callbacks point to alive for
// as long as the Conn.
Conn::Conn(std::unique_ptr<Session> s) : s_(std::move(s)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&&) noexcept = default;
Conn::~Conn() = default;

// Loops until every byte is sent, since curl_easy_send may take only part of the data. On
// CURLE_AGAIN it waits for writability, giving up with a timeout at the deadline.
Status Conn::Send(std::string_view data, Clock::time_point deadline) {
  CURL* h = s_->e.h;
  while (!data.empty()) {
    size_t n = 0;
    CURLcode rc = curl_easy_send(h, data.data(), data.size(), &n);
    if (rc == CURLE_OK) {
      data.remove_prefix(n);
      continue;
    }
    if (rc != CURLE_AGAIN) return IOError("write", rc, h);
    if (Clock::now() >= deadline || !Await(h, POLLOUT, deadline)) return IOTimeout("write");
  }
  return OkStatus();
}

// Returns as soon as any bytes arrive; a success with a count of 0 is how curl_easy_recv reports
// that the peer closed.
Result<size_t> Conn::Recv(char* buf, size_t len, Clock::time_point deadline) {
  CURL* h = s_->e.h;
  for (;;) {
    size_t n = 0;
    CURLcode rc = curl_easy_recv(h, buf, len, &n);
    if (rc == CURLE_OK) return n;
    if (rc != CURLE_AGAIN) return IOError("read", rc, h);
    if (Clock::now() >= deadline || !Await(h, POLLIN, deadline)) return IOTimeout("read");
  }
}

// The perform connects, plus a TLS handshake for https, and then stops; total_limit bounds only
// this step, as Send and Recv take their own deadlines.
Result<Conn> Open(const Request& req) {
  GlobalInit();
  auto s = std::make_unique<Session>();
  s->req = req;
  s->url = req.url;
  Status st = Prepare(*s, Clock::now() + req.total_limit);
  if (!st.ok()) return st.error();
  curl_easy_setopt(s->e.h, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(s->e.h, CURLOPT_FORBID_REUSE, 0L);  // the connection outlives the perform
  CURLcode rc = curl_easy_perform(s->e.h);
  if (rc != CURLE_OK) return MapFailure(rc, s->e.h, s->t, s->errbuf);
  return Conn(std::move(s));
}

// One deadline spans every hop, so redirects share total_limit. Headers are validated once,
// because every hop reuses the same request.
Result<Response> Fetch(const Request& req) {
  GlobalInit();
  if (CallerGone()) return GivenUp();
  if (Status st = ValidHeaders(req); !st.ok()) return st.error();
  const auto deadline = Clock::now() + req.total_limit;
  std::string url = req.url;
  for (int hop = 0;; ++hop) {
    auto s = std::make_unique<Session>();
    s->req = req;
    s->url = url;
    Status st = Prepare(*s, deadline);
    if (!st.ok()) return st.error();
    Easy& e = s->e;
    // libcurl decodes gzip, so OnBody and max_body see decoded bytes.
    curl_easy_setopt(e.h, CURLOPT_ACCEPT_ENCODING, "gzip");
    for (const auto& [k, v] : req.headers) {
      // The "name;" form makes libcurl send a header with an empty value, where "name:" would
      // remove the header instead.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      e.headers = curl_slist_append(e.headers, line.c_str());
    }
    if (e.headers) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &s->t);
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &s->t);

    CURLcode rc = curl_easy_perform(e.h);
    long status = 0;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    // A write error raised by a full body is treated as success, with truncated telling whether
    // data was cut.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && s->t.full)) {
      // The status is reported only once a header block has ended, so a value from an unfinished
      // response is not passed on.
      if (req.status_seen && s->t.headers_done) *req.status_seen = static_cast<int>(status);
      return MapFailure(rc, e.h, s->t, s->errbuf);
    }
    Response& resp = s->resp;
    resp.status = static_cast<int>(status);
    const char* ctype = nullptr;
    curl_easy_getinfo(e.h, CURLINFO_CONTENT_TYPE, &ctype);
    if (ctype) resp.content_type = ctype;
    const char* location = nullptr;
    curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &location);
    // libcurl gives the Location already resolved against the current URL, even though it does not
    // follow it.
    if (!IsRedirect(status) || location == nullptr || *location == '\0') return std::move(resp);
    // hop counts from 0, so with max_redirects 2, two redirects are followed and a third fails; 0
    // makes the first redirect an error.
    if (hop >= req.max_redirects) {
      return ne::Make(ne::kURL, fmt::format("stopped after {} redirects", req.max_redirects));
    }
    if (req.check_redirect) {
      if (Status ok = req.check_redirect(location); !ok.ok()) {
        Error refused = ok.error();
        // A veto keeps the hook's message but takes kRefusedKind as its kind.
        return refused.WithKind(std::string(kRefusedKind));
      }
    }
    // The next hop's Prepare rejects a target that is not http or https as an unsupported URL.
    url = location;
  }
}

}  // namespace orv::httpc
