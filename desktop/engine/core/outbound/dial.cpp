#include "core/outbound/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace orv::core {

using namespace asio::experimental::awaitable_operators;

namespace {

// The process resolver is given what the DNS client gives its two tries.
constexpr std::chrono::seconds kSystemLookupLimit{8};

}  // namespace

Status PrepareSocket(int fd, bool is_tcp, const SockoptConfig& so, std::string_view address) {
  auto set = [fd](int level, int name, int v, const char* what) -> Status {
    if (::setsockopt(fd, level, name, &v, sizeof v) != 0) return PosixError(what, errno);
    return OkStatus();
  };
  if (is_tcp) {
    if (so.keep_alive_idle < 0 || so.keep_alive_interval < 0) {
      if (auto s = set(SOL_SOCKET, SO_KEEPALIVE, 0, "SO_KEEPALIVE"); !s.ok()) return s;
    } else if (so.keep_alive_idle > 0 || so.keep_alive_interval > 0) {
      if (auto s = set(SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE"); !s.ok()) return s;
      if (so.keep_alive_idle > 0)
        if (auto s = set(IPPROTO_TCP, TCP_KEEPIDLE, so.keep_alive_idle, "TCP_KEEPIDLE"); !s.ok())
          return s;
      if (so.keep_alive_interval > 0)
        if (auto s = set(IPPROTO_TCP, TCP_KEEPINTVL, so.keep_alive_interval, "TCP_KEEPINTVL");
            !s.ok())
          return s;
    }
    if (so.user_timeout > 0)
      if (auto s = set(IPPROTO_TCP, TCP_USER_TIMEOUT, so.user_timeout, "TCP_USER_TIMEOUT"); !s.ok())
        return s;
    // Always: a protocol header and the first payload are separate writes, and with Nagle the
    // second waits for the peer's delayed ACK (tens of milliseconds per connection). The
    // servers we speak to do the same; tcpNoDelay is accepted and has nothing left to change.
    if (auto s = set(IPPROTO_TCP, TCP_NODELAY, 1, "TCP_NODELAY"); !s.ok()) return s;
    if (!so.congestion.empty() &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, so.congestion.data(),
                     socklen_t(so.congestion.size())) != 0)
      return PosixError("TCP_CONGESTION", errno);
  }
  if (so.mark > 0)
    if (auto s = set(SOL_SOCKET, SO_MARK, so.mark, "SO_MARK"); !s.ok()) return s;
  if (!so.interface.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, so.interface.data(),
                                            socklen_t(so.interface.size())) != 0)
    return PosixError("SO_BINDTODEVICE", errno);
  return ApplySocketControls(is_tcp ? "tcp" : "udp", address, fd);
}

asio::awaitable<Result<std::vector<asio::ip::address>>> Resolve(Instance* inst, const Address& a,
                                                                const std::string& strategy,
                                                                bool prefer_v6) {
  if (a.ip) co_return std::vector<asio::ip::address>{*a.ip};
  Result<std::vector<asio::ip::address>> r = Error("no address");
  if (strategy == "AsIs" || strategy.empty() || !inst->Dns()) {
    r = co_await LookupAsync(a.domain, kSystemLookupLimit);
  } else {
    int family = strategy == "UseIPv4" ? 4 : strategy == "UseIPv6" ? 6 : 0;
    r = co_await inst->Lookup(a.domain, family);
  }
  if (r.ok()) {
    std::stable_partition(r->begin(), r->end(),
                          [prefer_v6](const auto& ip) { return ip.is_v6() == prefer_v6; });
    if (r->empty()) co_return Errorf("lookup {}: no address", a.domain);
  }
  co_return r;
}

namespace {

// A dialled socket that the instance's close shuts down, which also ends a connect still in
// progress and a handshake waiting on a peer that never answers; it leaves the instance's
// list when the stream goes.
std::shared_ptr<TcpStream> Tracked(Instance* inst, tcp::socket s) {
  if (!inst) return std::make_shared<TcpStream>(std::move(s));
  std::weak_ptr<Instance> owner = inst->weak_from_this();
  auto id = std::make_shared<uint64_t>(0);
  std::shared_ptr<TcpStream> st(new TcpStream(std::move(s)), [owner, id](TcpStream* p) {
    if (auto i = owner.lock()) i->Untrack(*id);
    delete p;
  });
  *id = inst->Track([w = std::weak_ptr<TcpStream>(st)] {
    if (auto p = w.lock()) p->Close();
  });
  // A close that swept the list just before this dial still ends it.
  if (inst->Closed()) st->Close();
  return st;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(Instance* inst, Destination d,
                                                            const SockoptConfig& so,
                                                            const std::string& strategy,
                                                            std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  std::string st = strategy;
  if (so.domain_strategy != "AsIs") st = so.domain_strategy;
  auto ips = co_await Resolve(inst, d.address, st, so.prefer_ipv6);
  if (!ips.ok()) co_return ips.error();
  Error last("dial: no address");
  auto until = std::chrono::steady_clock::now() + limit;
  for (const auto& ip : *ips) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) {
      last = Errorf("dial {}: timed out", d.HostPort());
      break;
    }
    tcp::endpoint ep(ip, d.port);
    tcp::socket sock(ex);
    error_code ec;
    sock.open(ep.protocol(), ec);
    if (ec) co_return Errorf("dial {}: {}", d.HostPort(), ec.message());
    std::string addr = ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), d.port)
                                  : fmt::format("{}:{}", ip.to_string(), d.port);
    Status ps = PrepareSocket(sock.native_handle(), true, so, addr);
    if (!ps.ok()) co_return Error::Wrap(fmt::format("dial {}", d.HostPort()), ps.error());
    std::shared_ptr<TcpStream> conn = Tracked(inst, std::move(sock));
    tcp::socket& s = conn->socket();
    // With several addresses each one gets a share of the time, so one black hole does not
    // eat the whole limit.
    auto slice =
        ips->size() > 1 && so.happy_eyeballs_delay_ms > 0
            ? std::min<std::chrono::steady_clock::duration>(
                  left, std::chrono::milliseconds(std::max(so.happy_eyeballs_delay_ms, 1000)))
            : left;
    asio::steady_timer t(ex);
    t.expires_after(slice);
    auto res = co_await (s.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec)) ||
                         t.async_wait(asio::use_awaitable));
    if (res.index() == 1) {
      last = Errorf("dial {}: timed out", addr);
      continue;
    }
    if (ec) {
      last = Errorf("dial {}: {}", addr, ec.message());
      continue;
    }
    if (inst && inst->Closed()) co_return Errorf("dial {}: the instance is closed", addr);
    co_return conn;
  }
  co_return last;
}

}  // namespace orv::core
