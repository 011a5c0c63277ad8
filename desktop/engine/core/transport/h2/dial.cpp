#include "core/transport/h2/dial.h"

#include <map>
#include <mutex>

#include "core/core.h"
#include "core/outbound/dial.h"
#include "core/transport/grpc/grpc.h"
#include "core/transport/h2/h2.h"
#include "core/transport/reality/reality.h"
#include "core/transport/tls.h"
#include "core/transport/xhttp/xhttp.h"
#include "core/util.h"

namespace orv::core {

namespace {

struct Secured {
  StreamPtr stream;
  std::string alpn;
};

// TCP and the configured security within limit; alpn, when not empty, replaces the
// configured list.
asio::awaitable<Result<Secured>> Connect(Instance* inst, Destination server, StreamConfig sc,
                                         SockoptConfig so, std::chrono::milliseconds limit,
                                         std::vector<std::string> alpn) {
  auto ex = co_await asio::this_coro::executor;
  auto start = std::chrono::steady_clock::now();
  auto tcp = co_await DialTcp(inst, server, so, so.domain_strategy, limit);
  if (!tcp.ok()) co_return tcp.error();
  auto left = limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start);
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  std::shared_ptr<TcpStream> raw = *tcp;
  auto timed_out = std::make_shared<bool>(false);
  Deadline dl(ex, left, [raw, timed_out] {
    *timed_out = true;
    raw->Close();
  });
  Secured out{raw, ""};
  if (sc.security == "tls") {
    TlsConfig tc = sc.tls;
    if (!alpn.empty()) tc.alpn = alpn;
    auto t = co_await TlsHandshake(raw, tc, server.address.String());
    if (!t.ok()) co_return *timed_out ? Errorf("tls {}: timed out", server.HostPort()) : t.error();
    out.stream = *t;
    out.alpn = NegotiatedAlpn(*t);
  }
  if (sc.security == "reality") {
    reality::Config rc = sc.reality;
    if (rc.server_name.empty()) rc.server_name = server.address.String();
    auto t = co_await reality::Handshake(raw, rc);
    if (!t.ok())
      co_return *timed_out ? Errorf("reality {}: timed out", server.HostPort()) : t.error();
    out.stream = *t;
    out.alpn = (*t)->alpn();
  }
  dl.Cancel();
  if (*timed_out) co_return Errorf("{}: timed out", server.HostPort());
  co_return out;
}

// ---- shared HTTP/2 connections ----

std::mutex pool_mu;
std::map<std::string, h2::ConnectionPtr>& Pool() {
  static auto* m = new std::map<std::string, h2::ConnectionPtr>;
  return *m;
}

std::string PoolKey(Instance* inst, const Destination& server, const StreamConfig& sc) {
  std::string pins;
  for (const auto& p : sc.tls.pinned_chain_sha256) pins.append(p.begin(), p.end());
  return fmt::format("{}|{}|{}|{}|{}|{}", static_cast<const void*>(inst), server.HostPort(),
                     sc.security, sc.tls.server_name, sc.tls.allow_insecure, pins);
}

asio::awaitable<Result<h2::ConnectionPtr>> SharedH2(std::weak_ptr<Instance> weak,
                                                    Destination server, StreamConfig sc,
                                                    SockoptConfig so,
                                                    std::chrono::milliseconds limit) {
  auto inst = weak.lock();
  if (!inst || inst->Closed()) co_return Error("the instance is closed");
  std::string key = PoolKey(inst.get(), server, sc);
  {
    std::lock_guard<std::mutex> l(pool_mu);
    auto& pool = Pool();
    for (auto it = pool.begin(); it != pool.end();)
      it = it->second->Usable() ? std::next(it) : pool.erase(it);
    auto it = pool.find(key);
    if (it != pool.end()) co_return it->second;
  }
  bool tls = sc.security == "tls";
  std::vector<std::string> alpn;
  if (tls) alpn.push_back("h2");
  auto sec = co_await Connect(inst.get(), server, sc, so, limit, alpn);
  if (!sec.ok()) co_return sec.error();
  // Over REALITY the hello's own list offers "h2"; a server that names nothing speaks it too.
  if ((tls && sec->alpn != "h2") ||
      (sc.security == "reality" && !sec->alpn.empty() && sec->alpn != "h2"))
    co_return Errorf("{}: the server did not agree to HTTP/2", server.HostPort());
  auto id = std::make_shared<std::atomic<uint64_t>>(0);
  auto conn = h2::Connection::Start(sec->stream, std::chrono::seconds(60), [weak, id] {
    if (auto i = weak.lock()) i->Untrack(id->load());
  });
  id->store(inst->Track([conn] { conn->Close(); }));
  if (inst->Closed()) conn->Close();
  std::lock_guard<std::mutex> l(pool_mu);
  Pool()[key] = conn;
  co_return conn;
}

// What the requests name as their authority: the host setting, else the TLS name or the
// address, with the port unless it is the scheme's default.
std::string Authority(const Destination& server, const StreamConfig& sc, const std::string& host) {
  if (!host.empty()) return host;
  std::string name = server.address.String();
  if (sc.security == "tls" && !sc.tls.server_name.empty()) name = sc.tls.server_name;
  if (sc.security == "reality" && !sc.reality.server_name.empty()) name = sc.reality.server_name;
  bool default_port = server.port == (sc.security == "none" ? 80 : 443);
  if (default_port)
    return Address::Parse(name).ip && Address::Parse(name).ip->is_v6() ? "[" + name + "]" : name;
  Destination d = server;
  d.address = Address::Parse(name);
  return d.HostPort();
}

}  // namespace

asio::awaitable<Result<StreamPtr>> DialHttpTransport(Instance* inst, const Destination& server,
                                                     const StreamConfig& sc,
                                                     const SockoptConfig& so,
                                                     std::chrono::milliseconds limit) {
  std::weak_ptr<Instance> weak = inst->weak_from_this();
  bool tls = sc.security == "tls";
  if (sc.network == "grpc") {
    grpc::Settings gs{sc.service_name, sc.multi_mode, sc.authority, sc.user_agent};
    std::string authority = Authority(server, sc, "");
    // A shared connection may end between the look-up and the call: one more try.
    Error last("grpc: no connection");
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto conn = co_await SharedH2(weak, server, sc, so, limit);
      if (!conn.ok()) co_return Error::Wrap("grpc", conn.error());
      auto st = grpc::Open(*conn, gs, authority, sc.security != "none");
      if (st.ok()) co_return st;
      last = st.error();
    }
    co_return last;
  }
  xhttp::Settings xs;
  xs.path = sc.path;
  xs.host = sc.host;
  xs.mode = sc.mode;
  xs.headers = sc.headers;
  xs.padding_min = sc.padding_min;
  xs.padding_max = sc.padding_max;
  xs.no_grpc_header = sc.no_grpc_header;
  xs.max_post_bytes = sc.max_post_bytes;
  xs.min_post_interval_ms = sc.min_post_interval_ms;
  xhttp::Carrier c;
  bool reality = sc.security == "reality";
  c.tls = tls || reality;
  // TLS speaks HTTP/2 unless the configuration allows only HTTP/1.1, REALITY always; cleartext
  // speaks HTTP/1.1.
  c.h2 = reality || (tls && !(sc.tls.alpn.size() == 1 && sc.tls.alpn[0] == "http/1.1"));
  c.authority = Authority(server, sc, sc.host);
  c.h2_connection = [weak, server, sc, so, limit]() {
    return SharedH2(weak, server, sc, so, limit);
  };
  c.dial = [weak, server, sc, so, limit]() -> asio::awaitable<Result<StreamPtr>> {
    auto inst = weak.lock();
    if (!inst || inst->Closed()) co_return Error("the instance is closed");
    std::vector<std::string> alpn(1, "http/1.1");
    auto sec = co_await Connect(inst.get(), server, sc, so, limit, alpn);
    if (!sec.ok()) co_return sec.error();
    co_return sec->stream;
  };
  auto st = co_await xhttp::Open(std::move(c), std::move(xs), reality);
  if (!st.ok()) co_return st.error();
  co_return st;
}

}  // namespace orv::core
