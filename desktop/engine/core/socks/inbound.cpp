/*
 * A SOCKS5 inbound. One acceptor runs on one loop and hands each accepted socket to the next loop
 * in turn, where the connection is served. Serve registers the stream with the Instance so closing
 * the Instance closes it. Handle then runs greeting, optional password check and request under a
 * handshake deadline. CONNECT hands the stream to the dispatcher. UDP ASSOCIATE opens a UDP socket
 * that lives as long as the TCP connection, with one packet pipe per target: one end goes to the
 * dispatcher, and Back sends the other end's packets to the client.
 */
#include "core/socks/inbound.h"

#include <openssl/crypto.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <future>

#include "core/socks/socks.h"
#include "core/util.h"

namespace orv::core {

using namespace asio::experimental::awaitable_operators;

namespace {

bool SameSecret(const std::string& a, const std::string& b) {
  // Sizes are compared first. CRYPTO_memcmp then compares the bytes in time that depends only on
  // the length, not on where they first differ.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

asio::ip::address Plain(asio::ip::address ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

class SocksInbound : public Inbound, public std::enable_shared_from_this<SocksInbound> {
 public:
  // The acceptor's loop is chosen once, round-robin, at construction.
  SocksInbound(Instance* inst, InboundConfig c)
      : inst_(inst), c_(std::move(c)), loop_(NextLoop()) {}

  Status Start() override {
    error_code ec;
    // The listen address must be a literal IP; names are not resolved.
    auto ip = asio::ip::make_address(c_.listen, ec);
    if (ec) return Errorf("socks: bad listen address {}", Quote(c_.listen));
    tcp::endpoint ep(ip, c_.port);
    acc_ = std::make_unique<tcp::acceptor>(loop_);
    acc_->open(ep.protocol(), ec);
    // Each step runs only if the previous one succeeded, so ec ends up holding the first failure.
    if (!ec) acc_->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc_->bind(ep, ec);
    if (!ec) acc_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acc_->close();
      return Errorf("socks: listen on {}:{}: {}", c_.listen, c_.port, ec.message());
    }
    Logf(Severity::kInfo, "socks: listening TCP on {}:{}", c_.listen, c_.port);
    // Start needs the object to be owned by a shared_ptr: the accept loop holds self so the
    // inbound outlives it.
    auto self = shared_from_this();
    Spawn(loop_, [self]() -> asio::awaitable<void> { co_await self->AcceptLoop(); });
    return OkStatus();
  }

  void Close() override {
    if (!acc_) return;
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    auto self = shared_from_this();
    // Inline when called on the acceptor's own loop, which must not wait for itself.
    asio::dispatch(loop_, [self, done] {
      error_code ec;
      self->closed_ = true;
      self->acc_->close(ec);
      done->set_value();
    });
    // Waits at most 10 seconds for the acceptor's loop to run the close.
    fut.wait_for(std::chrono::seconds(10));
  }

 private:
  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      error_code ec;
      tcp::socket s =
          co_await acc_->async_accept(NextLoop(), asio::redirect_error(asio::use_awaitable, ec));
      // An accept that completed just before Close must not touch the instance, which may be
      // gone once Close has returned; closed_ is only touched on loop_.
      if (closed_) co_return;
      if (ec) {
        // A closed acceptor or a cancelled accept ends the loop; any other error is taken as
        // passing.
        if (!acc_->is_open() || ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: wait a little instead of spinning.
        asio::steady_timer t(loop_, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // The reply and the first data are separate writes; do not let Nagle hold the second.
      s.set_option(tcp::no_delay(true), ec);
      std::shared_ptr<Instance> inst;
      try {
        // An Instance that is no longer owned by any shared_ptr makes shared_from_this throw
        // bad_weak_ptr, and accepting then stops.
        inst = inst_->shared_from_this();
      } catch (const std::bad_weak_ptr&) {
        co_return;
      }
      auto self = shared_from_this();
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      auto ex = sock->get_executor();
      // The connection is served on its own socket's loop, so its completions run there.
      Spawn(ex, [self, inst, sock]() -> asio::awaitable<void> {
        co_await self->Serve(inst, std::move(*sock));
      });
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<Instance> inst, tcp::socket s) {
    error_code ec;
    tcp::endpoint peer = s.remote_endpoint(ec);
    tcp::endpoint local = s.local_endpoint(ec);
    auto stream = std::make_shared<TcpStream>(std::move(s));
    // The Instance may close the stream through this callback. Checking Closed after Track covers
    // an Instance that closed between accept and tracking.
    uint64_t id = inst->Track([stream] { stream->Close(); });
    if (inst->Closed()) {
      stream->Close();
      inst->Untrack(id);
      co_return;
    }
    co_await Handle(inst, stream, peer, local);
    stream->Close();
    inst->Untrack(id);
  }

  asio::awaitable<void> Handle(std::shared_ptr<Instance> inst, std::shared_ptr<TcpStream> stream,
                               tcp::endpoint peer, tcp::endpoint local) {
    auto ex = co_await asio::this_coro::executor;
    LevelPolicy pol = inst->config().policy.Level(c_.socks.user_level);
    // A handshake limit of zero or less in the policy falls back to 4 seconds.
    auto limit = std::chrono::seconds(pol.handshake > 0 ? pol.handshake : 4);
    // The deadline gets a callback that closes the stream. It is cancelled only once the handshake
    // has finished.
    auto dl = std::make_unique<Deadline>(ex, limit, [stream] { stream->Close(); });
    std::vector<uint8_t> buf;
    size_t used = 0;
    std::vector<uint8_t> methods;
    error_code ec;
    if (co_await socks::ReadMsg(*stream, buf, [&](auto in) {
          return socks::ParseGreeting(in, &methods, &used);
        }) != socks::Parse::kOk)
      co_return;
    // Only the greeting's bytes are dropped: anything the client already sent after it stays in
    // buf for the next parse.
    buf.erase(buf.begin(), buf.begin() + long(used));
    // Exactly one method is acceptable, password when accounts are configured and no-auth
    // otherwise. A client that does not offer it gets kNoAcceptable and the connection ends.
    uint8_t want = c_.socks.auth_password ? socks::kPassword : socks::kNoAuth;
    bool offered = std::find(methods.begin(), methods.end(), want) != methods.end();
    uint8_t choice[2] = {5, offered ? want : socks::kNoAcceptable};
    co_await stream->WriteAll(asio::buffer(choice), ec);
    if (ec || !offered) co_return;
    std::string user;
    if (c_.socks.auth_password) {
      std::string pass;
      if (co_await socks::ReadMsg(*stream, buf, [&](auto in) {
            return socks::ParseAuth(in, &user, &pass, &used);
          }) != socks::Parse::kOk)
        co_return;
      buf.erase(buf.begin(), buf.begin() + long(used));
      bool ok = false;
      // Every account is checked without stopping at a match.
      for (const auto& a : c_.socks.accounts)
        if (SameSecret(a.user, user) && SameSecret(a.pass, pass)) ok = true;
      // Sub-negotiation status: 0 for success and 1 for failure, after which the connection ends.
      uint8_t st[2] = {1, uint8_t(ok ? 0 : 1)};
      co_await stream->WriteAll(asio::buffer(st), ec);
      if (ec || !ok) {
        if (!ok)
          Logf(Severity::kInfo, "socks: {} failed to authenticate", peer.address().to_string());
        co_return;
      }
    }
    uint8_t cmd = 0;
    Destination dest;
    auto p = co_await socks::ReadMsg(
        *stream, buf, [&](auto in) { return socks::ParseRequest(in, &cmd, &dest, &used); });
    if (p != socks::Parse::kOk) {
      // A version-5 request whose address type is none of 1, 3 or 4 gets an "address type not
      // supported" reply. Other faults just close.
      if (buf.size() >= 4 && buf[0] == 5 && buf[3] != 1 && buf[3] != 3 && buf[3] != 4) {
        auto r = socks::Reply(socks::kAddressNotSupported, {});
        co_await stream->WriteAll(asio::buffer(r), ec);
      }
      co_return;
    }
    buf.erase(buf.begin(), buf.begin() + long(used));

    auto sess = std::make_shared<Session>();
    sess->inbound.name = "socks";
    sess->inbound.tag = c_.tag;
    sess->inbound.user = user;
    // The source is recorded as plain IPv4 when the peer came in as an IPv4-mapped address.
    sess->inbound.source =
        Destination{Network::kTcp, Address{Plain(peer.address()), ""}, peer.port()};
    sess->inbound.can_splice = true;
    sess->outbounds.push_back({});
    sess->sniff = SniffRequest{c_.sniffing.enabled, c_.sniffing.route_only,
                               c_.sniffing.dest_override, c_.sniffing.domains_excluded};
    sess->level = c_.socks.user_level;

    if (cmd == socks::kConnect) {
      dest.network = Network::kTcp;
      // CONNECT to port 0 is refused with a general failure.
      if (dest.port == 0) {
        auto r = socks::Reply(socks::kGeneralFailure, {});
        co_await stream->WriteAll(asio::buffer(r), ec);
        co_return;
      }
      auto r = socks::Reply(socks::kSucceeded, {});
      co_await stream->WriteAll(asio::buffer(r), ec);
      if (ec) co_return;
      // The handshake is over, so the deadline must not close the stream during the proxied
      // transfer.
      dl->Cancel();
      AccessLog(fmt::format("from {} accepted {} [{}]", sess->inbound.source.HostPort(),
                            dest.String(), c_.tag));
      StreamPtr link = stream;
      // Bytes the client sent right after the request are put in front of the stream so the
      // destination gets them first.
      if (!buf.empty()) link = std::make_shared<PrefixStream>(std::move(buf), stream);
      co_await inst->GetDispatcher()->Dispatch(sess, dest, link);
      co_return;
    }
    // Any command other than CONNECT, or UDP ASSOCIATE when UDP is off in the config, is refused.
    if (cmd != socks::kUdpAssociate || !c_.socks.udp) {
      auto r = socks::Reply(socks::kCommandNotSupported, {});
      co_await stream->WriteAll(asio::buffer(r), ec);
      co_return;
    }
    dl->Cancel();
    co_await Associate(inst, stream, sess, peer, local);
  }

  // State of one UDP association, shared with the per-target readers that may outlive the
  // coroutine that made it.
  struct Assoc {
    // The UDP socket is made on the association's executor.
    explicit Assoc(asio::any_io_executor ex) : us(ex) {}
    udp::socket us;
    // The client's UDP endpoint, set from its first well-formed datagram.
    std::optional<udp::endpoint> client;
    bool done = false;
    // One packet pipe per target, keyed by host:port.
    std::map<std::string, PacketStreamPtr> flows;
  };

  static asio::awaitable<void> Back(std::shared_ptr<Assoc> a, PacketStreamPtr mine) {
    for (;;) {
      Packet p;
      error_code e;
      // A failed read or a stopped association ends this reader.
      if (!co_await mine->Read(p, e) || a->done) break;
      if (!a->client) continue;
      // The datagram is framed with the address it came from, so the client knows its source.
      auto out = socks::UdpHeader(p.addr);
      if (!out) continue;  // dropped like an oversized datagram
      out->insert(out->end(), p.data.begin(), p.data.end());
      co_await a->us.async_send_to(asio::buffer(*out), *a->client,
                                   asio::redirect_error(asio::use_awaitable, e));
      if (a->done) break;
    }
  }

  asio::awaitable<void> Associate(std::shared_ptr<Instance> inst, std::shared_ptr<TcpStream> stream,
                                  SessionPtr sess, tcp::endpoint peer, tcp::endpoint local) {
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    auto a = std::make_shared<Assoc>(ex);
    auto lip = asio::ip::make_address(c_.listen);
    // Port 0 lets the system pick a free port on the listen address.
    udp::endpoint bind_ep(lip, 0);
    a->us.open(bind_ep.protocol(), ec);
    if (!ec) a->us.bind(bind_ep, ec);
    if (ec) {
      auto r = socks::Reply(socks::kGeneralFailure, {});
      co_await stream->WriteAll(asio::buffer(r), ec);
      co_return;
    }
    Destination bound{Network::kUdp, Address{}, a->us.local_endpoint().port()};
    if (!c_.socks.ip.empty())
      bound.address = Address::Parse(c_.socks.ip);
    else if (lip.is_unspecified())
      bound.address.ip = Plain(local.address());
    else
      bound.address.ip = lip;
    auto r = socks::Reply(socks::kSucceeded, bound);
    co_await stream->WriteAll(asio::buffer(r), ec);
    if (ec) co_return;
    auto client_ip = Plain(peer.address());
    // Closing the socket, the pipes and the stream wakes every coroutine that waits on them, so
    // all of them end.
    auto stop = [a, stream] {
      a->done = true;
      error_code e;
      a->us.close(e);
      for (auto& [k, f] : a->flows) f->Close();
      stream->Close();
    };
    // The association lives as long as its TCP connection.
    auto control = [stream, stop]() -> asio::awaitable<void> {
      uint8_t tmp[256];
      error_code e;
      while (!e) co_await stream->ReadSome(asio::buffer(tmp), e);
      stop();
    };
    // Receives the client's datagrams and forwards each one's payload to the flow for its target.
    auto loop = [a, stop, client_ip, inst, sess, ex]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        udp::endpoint from;
        error_code e;
        size_t n = co_await a->us.async_receive_from(asio::buffer(buf), from,
                                                     asio::redirect_error(asio::use_awaitable, e));
        if (e || a->done) break;
        if (Plain(from.address()) != client_ip) continue;  // only the client that asked
        // After the first accepted datagram, only that exact IP and port may use the association.
        if (a->client && *a->client != from) continue;
        uint8_t frag = 0;
        Destination d;
        size_t hdr = 0;
        // Datagrams that do not parse, and fragments (FRAG not 0), are dropped.
        if (socks::ParseUdp(std::span<const uint8_t>(buf.data(), n), &frag, &d, &hdr) !=
                socks::Parse::kOk ||
            frag != 0)
          continue;
        a->client = from;
        std::string key = d.HostPort();
        auto it = a->flows.find(key);
        if (it == a->flows.end()) {
          // New targets past 256 are dropped; existing flows keep working.
          if (a->flows.size() >= 256) continue;
          auto pipe = MakePacketPipe(ex);
          it = a->flows.emplace(key, pipe.first).first;
          Dispatcher* disp = inst->GetDispatcher();
          // Each flow gets its own copy of the session with a fresh outbound record, so flows do
          // not share routing state.
          auto s2 = std::make_shared<Session>(*sess);
          s2->outbounds = {OutboundRecord{}};
          PacketStreamPtr other = pipe.second;
          Spawn(ex, [inst, disp, s2, d, other]() -> asio::awaitable<void> {
            co_await disp->DispatchPacket(s2, d, other);
          });
          PacketStreamPtr mine = pipe.first;
          Spawn(ex, [a, mine]() -> asio::awaitable<void> { co_await Back(a, mine); });
        }
        // The payload is the bytes after the header: a 10-byte header in a 17-byte datagram leaves
        // 7.
        Packet out{d, std::vector<uint8_t>(buf.begin() + long(hdr), buf.begin() + long(n))};
        co_await it->second->Write(out, e);
      }
      stop();
    };
    // Both run to the end. Whichever finishes first calls stop, which closes what the other waits
    // on.
    co_await (control() && loop());
  }

  Instance* inst_;
  InboundConfig c_;
  asio::any_io_executor loop_;  // the acceptor's; connections go to every loop in turn
  std::unique_ptr<tcp::acceptor> acc_;
  bool closed_ = false;  // set by Close, on loop_
};

}  // namespace

std::shared_ptr<Inbound> NewSocksInbound(Instance* inst, const InboundConfig& c) {
  // Made with make_shared because Start and Close call shared_from_this.
  return std::make_shared<SocksInbound>(inst, c);
}

}  // namespace orv::core
