/*
 * Carries flows through a SOCKS5 server as its client. Handshake dials a configured server, offers
 * one auth method, sends the request and parses the reply, handing back the stream, the bound
 * address and any bytes read past the reply. Process sends CONNECT and relays the link over that
 * stream. ProcessPacket sends UDP ASSOCIATE, keeps the TCP control connection open and runs four
 * coroutines that share one stop lambda and a last-activity time: a control reader, an uplink, a
 * downlink and an idle watchdog.
 */
#include "core/socks/outbound.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/outbound/dial.h"
#include "core/outbound/relay.h"
#include "core/socks/socks.h"
#include "core/util.h"

namespace orv::core {

using namespace asio::experimental::awaitable_operators;

namespace {

class SocksOutbound : public OutboundHandler {
 public:
  SocksOutbound(Instance* inst, OutboundConfig c) : inst_(inst), c_(std::move(c)) {}
  const std::string& Tag() const override { return c_.tag; }

  // Connects to the server and runs the handshake up to the request's reply.
  asio::awaitable<Result<std::shared_ptr<TcpStream>>> Handshake(uint8_t cmd,
                                                                const Destination& dest,
                                                                Destination* bound,
                                                                std::vector<uint8_t>* rest,
                                                                LevelPolicy pol) {
    // Refused before dialling: the server never sees a request it could not be sent whole.
    auto req = socks::Request(cmd, dest);
    if (!req) co_return Error("the target name is too long");
    // Servers are taken in turn through the atomic counter, so concurrent sessions rotate: with
    // two servers, calls 0, 1, 2 pick servers 0, 1, 0.
    const ServerConfig& sv = c_.servers[next_.fetch_add(1) % c_.servers.size()];
    Destination sd{Network::kTcp, Address::Parse(sv.address), sv.port};
    // A policy value of 0 or less means the 4 s default; the same limit bounds the dial and the
    // whole exchange below.
    auto limit = std::chrono::seconds(pol.handshake > 0 ? pol.handshake : 4);
    auto conn = co_await DialTcp(inst_, sd, c_.sockopt, "AsIs", limit);
    if (!conn.ok()) co_return conn.error();
    auto s = *conn;
    auto ex = co_await asio::this_coro::executor;
    // If the exchange outlasts the limit the stream is closed, which makes the pending read or
    // write fail with an error; dl.Cancel() below stops this once the reply is in.
    Deadline dl(ex, limit, [s] { s->Close(); });
    error_code ec;
    bool use_pass = !sv.user.empty();
    // Exactly one method is offered, password when a user is set and no-auth otherwise, so the
    // server's choice must echo hello[2].
    std::vector<uint8_t> hello{5, 1, use_pass ? socks::kPassword : socks::kNoAuth};
    co_await s->WriteAll(asio::buffer(hello), ec);
    uint8_t choice[2];
    if (!ec) co_await ReadFull(*s, asio::buffer(choice), ec);
    if (ec) co_return Errorf("socks {}: {}", sd.HostPort(), ec.message());
    // A server answering 0xFF (no acceptable method) or any other method also lands here.
    if (choice[0] != 5 || choice[1] != hello[2])
      co_return Errorf("socks {}: no acceptable method", sd.HostPort());
    if (use_pass) {
      // RFC 1929 sub-negotiation: version 1, then the user and the password, each after a one-byte
      // length.
      std::vector<uint8_t> auth{1, uint8_t(sv.user.size())};
      auth.insert(auth.end(), sv.user.begin(), sv.user.end());
      auth.push_back(uint8_t(sv.pass.size()));
      auth.insert(auth.end(), sv.pass.begin(), sv.pass.end());
      co_await s->WriteAll(asio::buffer(auth), ec);
      uint8_t st[2];
      if (!ec) co_await ReadFull(*s, asio::buffer(st), ec);
      if (ec) co_return Errorf("socks {}: {}", sd.HostPort(), ec.message());
      // Only the status byte decides; zero is success.
      if (st[1] != 0) co_return Errorf("socks {}: authentication failed", sd.HostPort());
    }
    co_await s->WriteAll(asio::buffer(*req), ec);
    if (ec) co_return Errorf("socks {}: {}", sd.HostPort(), ec.message());
    std::vector<uint8_t> buf;
    uint8_t code = 0;
    size_t used = 0;
    // A reply has the request's layout with the reply code where CMD stands, so ParseRequest reads
    // it; used is how many bytes the reply took.
    if (co_await socks::ReadMsg(*s, buf, [&](auto in) {
          return socks::ParseRequest(in, &code, bound, &used);
        }) != socks::Parse::kOk)
      co_return Errorf("socks {}: bad reply", sd.HostPort());
    if (code != socks::kSucceeded)
      co_return Errorf("socks {}: request refused with code {}", sd.HostPort(), code);
    // Bytes that came in the same read after the reply already belong to the tunnelled stream and
    // must not be dropped.
    rest->assign(buf.begin() + long(used), buf.end());
    // An all-zero bound address means the relay is on the server's own host: the dialled IP
    // replaces it, or, when the server was given by name, the configured address does.
    if (bound->address.ip && bound->address.ip->is_unspecified() && sd.address.ip)
      bound->address = sd.address;
    if (bound->address.ip && bound->address.ip->is_unspecified())
      bound->address = Address::Parse(sv.address);
    dl.Cancel();
    co_return s;
  }

  asio::awaitable<void> Process(SessionPtr sess, Destination dest, StreamPtr link) override {
    LevelPolicy pol = inst_->config().policy.Level(sess->level);
    Destination bound;
    std::vector<uint8_t> rest;
    // Both failure paths log at info level and close the link, so the inbound side sees the flow
    // end.
    auto s = co_await Handshake(socks::kConnect, dest, &bound, &rest, pol);
    if (!s.ok()) {
      Logf(Severity::kInfo, "socks: {}", s.error().message());
      link->Close();
      co_return;
    }
    StreamPtr server = *s;
    // Leftover reply bytes are wrapped in front of the server stream so the relay hands them on
    // first.
    if (!rest.empty()) server = std::make_shared<PrefixStream>(std::move(rest), server);
    co_await Relay(link, server, pol);
  }

  asio::awaitable<void> ProcessPacket(SessionPtr sess, Destination dest,
                                      PacketStreamPtr link) override {
    auto ex = co_await asio::this_coro::executor;
    LevelPolicy pol = inst_->config().policy.Level(sess->level);
    Destination bound;
    std::vector<uint8_t> rest;
    // The association is asked for with an empty address and port 0; each datagram's own header
    // names its target.
    Destination any{Network::kUdp, Address{}, 0};
    auto s = co_await Handshake(socks::kUdpAssociate, any, &bound, &rest, pol);
    if (!s.ok()) {
      Logf(Severity::kInfo, "socks: {}", s.error().message());
      link->Close();
      co_return;
    }
    auto ctl = *s;
    auto addrs = co_await Resolve(inst_, bound.address, "AsIs", false);
    if (!addrs.ok()) {
      link->Close();
      co_return;
    }
    // Only the first resolved address of the relay is used.
    udp::endpoint relay(addrs->front(), bound.port);
    auto us = std::make_shared<udp::socket>(ex);
    error_code ec;
    us->open(relay.protocol(), ec);
    Status ps = ec ? Status(Error(ec.message()))
                   : PrepareSocket(us->native_handle(), false, c_.sockopt, bound.HostPort());
    // A connected UDP socket lets async_send and async_receive work without endpoints and takes
    // datagrams only from the relay.
    if (ps.ok()) us->connect(relay, ec);
    if (!ps.ok() || ec) {
      link->Close();
      ctl->Close();
      co_return;
    }
    using clock = std::chrono::steady_clock;
    // last is written by up and down and read by the watchdog; done tells the watchdog that stop
    // has run.
    auto last = std::make_shared<clock::time_point>(clock::now());
    auto done = std::make_shared<bool>(false);
    // Closing all three makes every other coroutine's pending operation fail, so one ending brings
    // the rest down.
    auto stop = [us, link, ctl, done] {
      *done = true;
      error_code e;
      us->close(e);
      link->Close();
      ctl->Close();
    };
    // The association lasts only while the control connection does; anything read on it is
    // discarded until an error or end of stream.
    auto control = [ctl, stop]() -> asio::awaitable<void> {
      uint8_t tmp[256];
      error_code e;
      while (!e) co_await ctl->ReadSome(asio::buffer(tmp), e);
      stop();
    };
    auto up = [us, link, stop, last, dest]() -> asio::awaitable<void> {
      for (;;) {
        Packet p;
        error_code e;
        if (!co_await link->Read(p, e)) break;
        *last = clock::now();
        // A packet without a valid address goes to the session's destination; a header that cannot
        // be written drops the packet.
        auto out = socks::UdpHeader(p.addr.valid() ? p.addr : dest);
        if (!out) continue;  // dropped like an oversized datagram
        out->insert(out->end(), p.data.begin(), p.data.end());
        co_await us->async_send(asio::buffer(*out), asio::redirect_error(asio::use_awaitable, e));
      }
      stop();
    };
    auto down = [us, link, stop, last]() -> asio::awaitable<void> {
      // 65536 bytes holds any UDP datagram.
      std::vector<uint8_t> buf(65536);
      for (;;) {
        error_code e;
        size_t n = co_await us->async_receive(asio::buffer(buf),
                                              asio::redirect_error(asio::use_awaitable, e));
        if (e) break;
        uint8_t frag = 0;
        Destination from;
        size_t hdr = 0;
        // Fragmented datagrams (FRAG not zero) and ones with unparsable headers are skipped, not
        // reassembled.
        if (socks::ParseUdp(std::span<const uint8_t>(buf.data(), n), &frag, &from, &hdr) !=
                socks::Parse::kOk ||
            frag)
          continue;
        *last = clock::now();
        Packet out{from, std::vector<uint8_t>(buf.begin() + long(hdr), buf.begin() + long(n))};
        co_await link->Write(out, e);
        if (e) break;
      }
      stop();
    };
    // 0 or less in the policy means the 300 s default.
    auto idle = std::chrono::seconds(pol.conn_idle > 0 ? pol.conn_idle : 300);
    auto watchdog = [ex, done, last, idle, stop]() -> asio::awaitable<void> {
      asio::steady_timer t(ex);
      while (!*done) {
        if (clock::now() - *last >= idle) {
          stop();
          break;
        }
        // idle is whole seconds and at least 1 s, so the timer always wakes each second; after
        // stop the watchdog ends on its next tick.
        t.expires_after(std::min<clock::duration>(idle, std::chrono::seconds(1)));
        error_code e;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, e));
      }
    };
    // All four must finish, so this returns after stop has closed the sockets and, up to a second
    // later, the watchdog has seen done.
    co_await (control() && up() && down() && watchdog());
  }

 private:
  Instance* inst_;
  OutboundConfig c_;
  // Counter for the round-robin server choice in Handshake.
  std::atomic<uint64_t> next_{0};
};

}  // namespace

OutboundHandlerPtr NewSocksOutbound(Instance* inst, const OutboundConfig& c) {
  return std::make_shared<SocksOutbound>(inst, c);
}

}  // namespace orv::core
