#include "core/transport/h2/dial.h"

#include <fmt/ranges.h>
#include <strings.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/core.h"
#include "core/outbound/dial.h"
#include "core/transport/grpc/grpc.h"
#include "core/transport/h2/h2.h"
#include "core/transport/reality/reality.h"
#include "core/transport/tls.h"
#include "core/transport/user_agent.h"
#include "core/transport/xhttp/xhttp.h"
#include "core/util.h"

namespace orv::core {

namespace {

// ---- shared HTTP/2 connections ----

std::mutex pool_mu;
std::map<std::string, h2::ConnectionPtr>& Pool() {
  static auto* m = new std::map<std::string, h2::ConnectionPtr>;
  return *m;
}

std::string PoolKey(Instance* inst, const Destination& server, const StreamConfig& sc) {
  std::string pins;
  for (const auto& p : sc.tls.pinned_chain_sha256) pins.append(p.begin(), p.end());
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", static_cast<const void*>(inst), server.HostPort(),
                     sc.security, sc.tls.server_name, sc.tls.allow_insecure, pins,
                     sc.tls.fingerprint, fmt::join(OfferedAlpn(sc), ","));
}

// A pooled HTTP/2 connection, or the TLS stream of a server that chose HTTP/1.1 (xhttp
// offers both when configured so).
struct Carried {
  h2::ConnectionPtr h2;
  StreamPtr h1;
};

// h1_allowed: a TLS server that picks http/1.1 of the offer hands back its stream.
asio::awaitable<Result<Carried>> SharedH2(std::weak_ptr<Instance> weak, Destination server,
                                          StreamConfig sc, SockoptConfig so,
                                          std::chrono::milliseconds limit, bool h1_allowed) {
  auto inst = weak.lock();
  if (!inst || inst->Closed()) co_return Error("the instance is closed");
  std::string key = PoolKey(inst.get(), server, sc);
  {
    std::lock_guard<std::mutex> l(pool_mu);
    auto& pool = Pool();
    for (auto it = pool.begin(); it != pool.end();)
      it = it->second->Usable() ? std::next(it) : pool.erase(it);
    auto it = pool.find(key);
    if (it != pool.end()) co_return Carried{it->second, nullptr};
  }
  bool tls = sc.security == "tls";
  std::vector<std::string> alpn = tls ? OfferedAlpn(sc) : std::vector<std::string>{};
  auto sec = co_await DialSecure(inst.get(), server, sc, so, limit, alpn);
  if (!sec.ok()) co_return sec.error();
  bool h1_offered = std::find(alpn.begin(), alpn.end(), "http/1.1") != alpn.end();
  if (tls && h1_allowed && sec->alpn != "h2" && h1_offered) co_return Carried{nullptr, sec->stream};
  // Over REALITY the hello's own list offers "h2"; a server that names nothing speaks it too.
  if ((tls && sec->alpn != "h2") ||
      (sc.security == "reality" && !sec->alpn.empty() && sec->alpn != "h2")) {
    sec->stream->Close();
    co_return Error(fmt::format("{}: the server did not agree to HTTP/2 (ALPN {})",
                                server.HostPort(), sec->alpn.empty() ? "none" : Quote(sec->alpn)))
        .WithKind(kHandshakeFailed);
  }
  auto id = std::make_shared<std::atomic<uint64_t>>(0);
  h2::Options ho;
  ho.idle_close = std::chrono::seconds(60);
  ho.ping_after = sc.idle_timeout;
  ho.ping_timeout = sc.health_check_timeout;
  // A refused request goes to the pool's next connection to the server: this one no longer
  // counts as usable by then, so that is a fresh one.
  ho.successor = [weak, server, sc, so, limit]() -> asio::awaitable<Result<h2::ConnectionPtr>> {
    auto next = co_await SharedH2(weak, server, sc, so, limit, false);
    if (!next.ok()) co_return next.error();
    co_return next->h2;
  };
  auto conn = h2::Connection::Start(sec->stream, ho, [weak, id] {
    if (auto i = weak.lock()) i->Untrack(id->load());
  });
  id->store(inst->Track([conn] { conn->Close(); }));
  if (inst->Closed()) conn->Close();
  std::lock_guard<std::mutex> l(pool_mu);
  Pool()[key] = conn;
  co_return Carried{conn, nullptr};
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

asio::awaitable<Result<StreamPtr>> DialGrpc(Instance* inst, const Destination& server,
                                            const StreamConfig& sc, const SockoptConfig& so,
                                            std::chrono::milliseconds limit) {
  std::weak_ptr<Instance> weak = inst->weak_from_this();
  grpc::Settings gs{sc.service_name, sc.multi_mode, sc.authority,
                    sc.user_agent.empty() ? ShapeUserAgent(sc) : sc.user_agent};
  std::string authority = Authority(server, sc, "");
  // A shared connection may end between the look-up and the call: one more try.
  Error last("grpc: no connection");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = co_await SharedH2(weak, server, sc, so, limit, false);
    if (!conn.ok()) co_return Error::Wrap("grpc", conn.error());
    auto st = grpc::Open(conn->h2, gs, authority, sc.security != "none");
    if (st.ok()) co_return st;
    last = st.error();
  }
  co_return last;
}

asio::awaitable<Result<StreamPtr>> DialXhttp(Instance* inst, const Destination& server,
                                             const StreamConfig& sc, const SockoptConfig& so,
                                             std::chrono::milliseconds limit) {
  std::weak_ptr<Instance> weak = inst->weak_from_this();
  bool tls = sc.security == "tls";
  xhttp::Settings xs;
  xs.path = sc.path;
  xs.host = sc.host;
  xs.mode = sc.mode;
  xs.headers = sc.headers;
  bool has_agent = false;
  for (const auto& [k, v] : xs.headers)
    has_agent = has_agent || strcasecmp(k.c_str(), "user-agent") == 0;
  if (!has_agent) xs.headers.emplace_back("user-agent", ShapeUserAgent(sc));
  xs.padding_min = sc.padding_min;
  xs.padding_max = sc.padding_max;
  xs.no_grpc_header = sc.no_grpc_header;
  xs.max_post_bytes = sc.max_post_bytes;
  xs.min_post_interval_ms = sc.min_post_interval_ms;
  xhttp::Carrier c;
  bool reality = sc.security == "reality";
  c.tls = tls || reality;
  c.authority = Authority(server, sc, sc.host);
  // REALITY speaks HTTP/2; TLS what the server chose of what the configuration lists;
  // cleartext HTTP/1.1.
  StreamPtr first;
  c.h2 = reality;
  if (tls) {
    auto conn = co_await SharedH2(weak, server, sc, so, limit, true);
    if (!conn.ok()) co_return Error::Wrap("xhttp", conn.error());
    c.h2 = conn->h2 != nullptr;
    first = conn->h1;
  }
  c.h2_connection = [weak, server, sc, so, limit]() -> asio::awaitable<Result<h2::ConnectionPtr>> {
    auto conn = co_await SharedH2(weak, server, sc, so, limit, true);
    if (!conn.ok()) co_return conn.error();
    if (!conn->h2) {
      conn->h1->Close();
      co_return Errorf("{}: the server no longer speaks HTTP/2", server.HostPort());
    }
    co_return conn->h2;
  };
  // The connection that found the server speaking HTTP/1.1 carries the first request.
  auto spare = std::make_shared<std::pair<std::mutex, StreamPtr>>();
  spare->second = first;
  c.dial = [weak, server, sc, so, limit, spare]() -> asio::awaitable<Result<StreamPtr>> {
    {
      std::lock_guard<std::mutex> l(spare->first);
      if (spare->second) co_return std::exchange(spare->second, nullptr);
    }
    auto inst = weak.lock();
    if (!inst || inst->Closed()) co_return Error("the instance is closed");
    std::vector<std::string> alpn(1, "http/1.1");
    auto sec = co_await DialSecure(inst.get(), server, sc, so, limit, alpn);
    if (!sec.ok()) co_return sec.error();
    co_return sec->stream;
  };
  auto st = co_await xhttp::Open(std::move(c), std::move(xs), reality);
  {
    std::lock_guard<std::mutex> l(spare->first);
    if (spare->second) spare->second->Close();
    spare->second = nullptr;
  }
  if (!st.ok()) co_return st.error();
  co_return st;
}

}  // namespace orv::core
