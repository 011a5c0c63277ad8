/*
 * Sends a session's traffic straight to its destination, or to the host and port of the configured
 * redirect. TCP is dialled with DialTcp and handed to Relay. UDP runs three coroutines over one
 * socket: up sends the client's packets, down returns answers, and watchdog closes both after the
 * idle time. The three share the last-activity time and the done flag.
 */
#include "core/outbound/freedom.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/outbound/dial.h"
#include "core/outbound/relay.h"

namespace orv::core {

using namespace asio::experimental::awaitable_operators;

namespace {

class Freedom : public OutboundHandler {
 public:
  Freedom(Instance* inst, OutboundConfig c) : inst_(inst), c_(std::move(c)) {
    if (!c_.redirect.empty()) {
      std::string r = c_.redirect;
      size_t colon = r.rfind(':');
      if (colon != std::string::npos) {
        redirect_.address = Address::Parse(r.substr(0, colon));
        redirect_.port = uint16_t(std::atoi(r.c_str() + colon + 1));
      }
    }
  }
  const std::string& Tag() const override { return c_.tag; }

  Destination Target(Destination d) const {
    if (!redirect_.address.empty()) d.address = redirect_.address;
    if (redirect_.port != 0) d.port = redirect_.port;
    return d;
  }

  asio::awaitable<void> Process(SessionPtr s, Destination dest, StreamPtr link) override {
    Destination d = Target(dest);
    LevelPolicy pol = inst_->config().policy.Level(s->level);
    auto conn = co_await DialTcp(inst_, d, c_.sockopt, c_.domain_strategy,
                                 std::chrono::seconds(pol.handshake > 0 ? pol.handshake * 2 : 16));
    if (!conn.ok()) {
      Logf(Severity::kInfo, "freedom: {}", conn.error().message());
      link->Close();
      co_return;
    }
    co_await Relay(link, *conn, pol);
  }

  asio::awaitable<void> ProcessPacket(SessionPtr s, Destination dest,
                                      PacketStreamPtr link) override {
    auto ex = co_await asio::this_coro::executor;
    LevelPolicy pol = inst_->config().policy.Level(s->level);
    udp::socket sock(ex);
    error_code ec;
    // With IPV6_V6ONLY off, the IPv6 socket also reaches IPv4 targets as v4-mapped addresses. When
    // IPv6 cannot be opened, a plain IPv4 socket is used and v6 stays false.
    sock.open(udp::v6(), ec);
    if (!ec) {
      int off = 0;
      ::setsockopt(sock.native_handle(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    } else {
      sock.open(udp::v4(), ec);
    }
    bool v6 = !ec && sock.local_endpoint(ec).protocol() == udp::v6();
    if (ec) {
      link->Close();
      co_return;
    }
    Status ps = PrepareSocket(sock.native_handle(), false, c_.sockopt, Target(dest).HostPort());
    if (!ps.ok()) {
      Logf(Severity::kInfo, "freedom: {}", ps.error().message());
      link->Close();
      co_return;
    }
    using clock = std::chrono::steady_clock;
    auto last = std::make_shared<clock::time_point>(clock::now());
    bool done = false;
    auto idle = std::chrono::seconds(pol.conn_idle > 0 ? pol.conn_idle : 300);
    // Answers carry the address they came from, so a client can tell its targets apart.
    auto down = [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        udp::endpoint from;
        error_code e;
        size_t n = co_await sock.async_receive_from(asio::buffer(buf), from,
                                                    asio::redirect_error(asio::use_awaitable, e));
        if (e) break;
        *last = clock::now();
        Packet p;
        auto ip = from.address();
        // Mapped addresses are turned back into plain IPv4, so the client sees the form it sent
        // to.
        if (ip.is_v6() && ip.to_v6().is_v4_mapped())
          ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
        p.addr = Destination{Network::kUdp, Address{ip, ""}, from.port()};
        p.data.assign(buf.begin(), buf.begin() + long(n));
        co_await link->Write(p, e);
        if (e) break;
      }
      done = true;
      link->Close();
    };
    auto up = [&]() -> asio::awaitable<void> {
      // Resolved domains are cached for the session, at most 64 of them, keeping only the first
      // address. A packet whose domain fails to resolve is dropped.
      std::map<std::string, asio::ip::address> names;
      for (;;) {
        Packet p;
        error_code e;
        if (!co_await link->Read(p, e)) break;
        *last = clock::now();
        Destination d = Target(p.addr.valid() ? p.addr : dest);
        asio::ip::address ip;
        if (d.address.ip) {
          ip = *d.address.ip;
        } else if (auto it = names.find(d.address.domain); it != names.end()) {
          ip = it->second;
        } else {
          auto r = co_await Resolve(inst_, d.address, c_.domain_strategy, false);
          if (!r.ok()) continue;
          ip = r->front();
          if (names.size() < 64) names[d.address.domain] = ip;
        }
        // An IPv4 target is sent as v4-mapped on the dual-stack socket. An IPv6 target cannot be
        // reached from an IPv4-only socket, so its packet is dropped.
        if (v6 && ip.is_v4()) ip = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
        if (!v6 && ip.is_v6()) continue;
        co_await sock.async_send_to(asio::buffer(p.data), udp::endpoint(ip, d.port),
                                    asio::redirect_error(asio::use_awaitable, e));
      }
      done = true;
      sock.close(ec);
    };
    // Polls at most once a second instead of rearming on every packet, and stops once either
    // direction has set done.
    auto watchdog = [&]() -> asio::awaitable<void> {
      asio::steady_timer t(ex);
      while (!done) {
        if (clock::now() - *last >= idle) {
          link->Close();
          sock.close(ec);
          break;
        }
        t.expires_after(std::min<clock::duration>(idle, std::chrono::seconds(1)));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    };
    // Closing the link ends up's read, and closing the socket ends down's receive. So when any of
    // the three stops the others follow, and this returns once all have ended.
    co_await (up() && down() && watchdog());
  }

 private:
  Instance* inst_;
  OutboundConfig c_;
  Destination redirect_;
};

}  // namespace

OutboundHandlerPtr NewFreedom(Instance* inst, const OutboundConfig& c) {
  return std::make_shared<Freedom>(inst, c);
}

}  // namespace orv::core
