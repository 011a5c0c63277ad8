/*
 * Reads a proxy outbound's JSON into a shared ProxyOutboundConfig and runs the handler built on
 * it. LoadProxyOutbound reads the common members and "streamSettings", then hands "settings" to
 * one Load function per protocol. That function takes the single server entry and single user
 * through Reader objects that append every fault to one error string, so all faults are reported
 * together. At run time ProxyOutbound dials the server with Connect and wraps the connection in
 * the protocol's OpenStream before relaying. For datagrams it drives a PacketRelay whose open
 * callback makes each protocol connection.
 */
#include "core/protocol/proxy.h"

#include <map>

#include "core/outbound/relay.h"
#include "core/protocol/protocols.h"
#include "core/settings_reader.h"
#include "core/transport/reality/vision.h"
#include "core/util.h"

namespace orv::core {

namespace {

// Value of one hex digit in either case; -1 for any other character is what makes ParseUuid reject
// the text.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The one server entry of "vnext" or "servers".
jsonx::Object ServerEntry(Reader& s, const char* key) {
  // A missing or empty array fails and yields null; more than one entry fails but still returns
  // the first object, so its members are checked and reported too.
  jsonx::Array a = s.Arr(key);
  if (!a || a->empty()) {
    s.Fail(key, "one server is required");
    return nullptr;
  }
  if (a->size() > 1) s.Fail(key, "only one server per outbound is supported");
  jsonx::Object o = jsonx::Obj((*a)[0]);
  if (!o) s.Fail(fmt::format("{}[0]", key), "must be an object");
  return o;
}

void LoadAddress(Reader& e, ProxyOutboundConfig& pc) {
  std::string addr = e.Str("address");
  // Default 0 doubles as "missing": a port of 0 is reported as absent, and values outside 0..65535
  // are refused by the reader.
  int64_t port = e.Int("port", 0, 0, 65535);
  if (addr.empty()) e.Fail("address", "a server address is required");
  if (port == 0) e.Fail("port", "a server port is required");
  pc.server.address = Address::Parse(addr);
  pc.server.port = uint16_t(port);
  // A host name longer than 255 bytes is refused here, after the address is already stored.
  if (pc.server.address.domain.size() > 255) e.Fail("address", "the name is too long");
}

jsonx::Object OneUser(Reader& e) {
  jsonx::Array users = e.Arr("users");
  if (!users || users->empty()) {
    e.Fail("users", "one user is required");
    return nullptr;
  }
  if (users->size() > 1) e.Fail("users", "only one user per server is supported");
  jsonx::Object u = jsonx::Obj((*users)[0]);
  if (!u) e.Fail("users[0]", "must be an object");
  return u;
}

// On a bad UUID pc.id stays all zero, but err is set, so LoadProxyOutbound returns the error
// instead of the config.
void LoadId(Reader& u, ProxyOutboundConfig& pc) {
  std::string id = u.Str("id");
  auto uuid = ParseUuid(id);
  if (!uuid)
    u.Fail("id", fmt::format("not a UUID: {}", Quote(id)));
  else
    pc.id = *uuid;
}

void LoadPassword(Reader& e, ProxyOutboundConfig& pc) {
  pc.password = e.Str("password");
  if (pc.password.empty()) e.Fail("password", "a password is required");
}

// The end of the members of a user (the server entry itself for Trojan and Shadowsocks):
// "level" and "email" are accepted and unused.
void FinishUser(Reader& u) {
  u.Int("level", 0, 0, 1 << 20);
  u.Str("email");
  u.Finish();
}

void LoadVless(Reader& s, ProxyOutboundConfig& pc, std::string* err) {
  Reader e(ServerEntry(s, "vnext"), s.Path("vnext[0]"), err);
  LoadAddress(e, pc);
  Reader u(OneUser(e), e.Path("users[0]"), err);
  LoadId(u, pc);
  // Both an absent member (default "none") and an empty string count as no encryption; any other
  // value fails.
  std::string enc = u.Str("encryption", "none");
  if (enc != "none" && !enc.empty())
    u.Fail("encryption", fmt::format("unsupported encryption {}", Quote(enc)));
  pc.flow = u.Str("flow");
  // Empty means no flow; otherwise only the two vision flow names pass, and LoadProxyOutbound
  // later checks the transport they need.
  if (!pc.flow.empty() && pc.flow != vision::kFlow && pc.flow != vision::kFlowUdp443)
    u.Fail("flow", fmt::format("unsupported flow {}", Quote(pc.flow)));
  FinishUser(u);
  e.Finish();
}

void LoadVmess(Reader& s, ProxyOutboundConfig& pc, std::string* err) {
  Reader e(ServerEntry(s, "vnext"), s.Path("vnext[0]"), err);
  LoadAddress(e, pc);
  Reader u(OneUser(e), e.Path("users[0]"), err);
  LoadId(u, pc);
  // Only the AEAD header is spoken; servers that still take the old one take it too.
  u.Int("alterId", 0, 0, 65535);
  std::string sec = u.Str("security", "auto");
  // "auto" and empty both become aes-128-gcm, so a config that loads without fault holds one of
  // exactly four names.
  if (sec == "auto" || sec.empty()) sec = "aes-128-gcm";
  if (sec != "aes-128-gcm" && sec != "chacha20-poly1305" && sec != "none" && sec != "zero")
    u.Fail("security", fmt::format("unsupported security {}", Quote(sec)));
  pc.security = sec;
  // Any non-empty "experiments" string is refused.
  if (!u.Str("experiments").empty()) u.Fail("experiments", "is not supported by this core");
  FinishUser(u);
  e.Finish();
}

void LoadTrojan(Reader& s, ProxyOutboundConfig& pc, std::string* err) {
  Reader e(ServerEntry(s, "servers"), s.Path("servers[0]"), err);
  LoadAddress(e, pc);
  LoadPassword(e, pc);
  // Trojan takes no flow; a non-empty "flow" fails.
  if (!e.Str("flow").empty()) e.Fail("flow", "is not supported by this core");
  FinishUser(e);
}

void LoadShadowsocks(Reader& s, ProxyOutboundConfig& pc, std::string* err) {
  Reader e(ServerEntry(s, "servers"), s.Path("servers[0]"), err);
  LoadAddress(e, pc);
  pc.method = e.Str("method");
  if (!shadowsocks::Method(pc.method))
    e.Fail("method", fmt::format("unsupported method {}", Quote(pc.method)));
  LoadPassword(e, pc);
  // A true "uot" fails; "UoTVersion" (0..2) and "ivCheck" are read and their values dropped.
  if (e.Bool("uot")) e.Fail("uot", "is not supported by this core");
  e.Int("UoTVersion", 0, 0, 2);
  e.Bool("ivCheck");
  FinishUser(e);
}

// ---- datagrams ---------------------------------------------------------------------------

// Moves a client's datagrams through protocol connections: one for every target when the
// protocol names the target once per connection, else one for the whole flow.
class PacketRelay : public std::enable_shared_from_this<PacketRelay> {
 public:
  using Open = std::function<asio::awaitable<Result<PacketConnPtr>>(Destination)>;
  PacketRelay(PacketStreamPtr link, Open open, bool per_target, LevelPolicy pol)
      : link_(std::move(link)), open_(std::move(open)), per_target_(per_target), pol_(pol) {}

  asio::awaitable<void> Run(Destination first) {
    auto ex = co_await asio::this_coro::executor;
    // The spawned watchdog and Down coroutines hold self, so the relay lives while any of them
    // runs.
    auto self = shared_from_this();
    // A conn_idle of 0 or less means 300 s; e.g. conn_idle 60 gives a 60 s idle limit.
    auto idle = std::chrono::seconds(pol_.conn_idle > 0 ? pol_.conn_idle : 300);
    last_ = std::chrono::steady_clock::now();
    // The watchdog ends the flow when nothing moved for the idle time.
    Spawn(ex, [self, idle]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor);
      // Polls once a second, so the flow stops between 0 and about 1 s after the idle time is
      // reached; the loop also exits within a second after Stop sets done_.
      while (!self->done_) {
        if (std::chrono::steady_clock::now() - self->last_ >= idle) {
          self->Stop();
          break;
        }
        t.expires_after(std::chrono::seconds(1));
        error_code ec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
    });
    for (;;) {
      Packet p;
      error_code ec;
      if (!co_await link_->Read(p, ec)) break;
      last_ = std::chrono::steady_clock::now();
      // A packet with no valid address goes to the flow's first destination; either way its
      // network is forced to UDP.
      Destination d = p.addr.valid() ? p.addr : first;
      d.network = Network::kUdp;
      p.addr = d;
      // Per-target protocols key by "host:port"; the others use "" so every packet shares one
      // connection. E.g. trojan packets to a:53 and b:53 both map to "".
      std::string key = per_target_ ? d.HostPort() : "";
      PacketConnPtr c;
      if (auto it = conns_.find(key); it != conns_.end()) {
        c = it->second;
      } else {
        // With 64 keys open, a packet for a new key is dropped; known keys keep flowing.
        if (conns_.size() >= 64) continue;  // a bounded number of targets per flow
        auto r = co_await open_(d);
        // A failed open is logged and only this packet is dropped; the next packet for the same
        // key tries to open again.
        if (!r.ok()) {
          Logf(Severity::kInfo, "udp {}: {}", d.HostPort(), r.error().message());
          continue;
        }
        c = *r;
        conns_[key] = c;
        // One Down coroutine per opened connection carries its replies back to the client.
        Spawn(ex, [self, c]() -> asio::awaitable<void> { co_await self->Down(c); });
      }
      co_await c->Send(p, ec);
      // A send error closes and forgets the connection, so the next packet for that key opens a
      // fresh one.
      if (ec) {
        c->Close();
        conns_.erase(key);
      }
    }
    // Reached when reading from the client link ends.
    Stop();
  }

 private:
  // Copies the server's packets to the client link, refreshing last_ so replies alone keep the
  // flow from idling out; on end it closes c but leaves its map entry.
  asio::awaitable<void> Down(PacketConnPtr c) {
    for (;;) {
      Packet p;
      error_code ec;
      if (!co_await c->Recv(p, ec)) break;
      last_ = std::chrono::steady_clock::now();
      co_await link_->Write(p, ec);
      if (ec) break;
    }
    c->Close();
  }
  // done_ makes Stop run once, whether the watchdog or Run calls it.
  void Stop() {
    if (done_) return;
    done_ = true;
    link_->Close();
    for (auto& [k, c] : conns_) c->Close();
  }

  PacketStreamPtr link_;
  Open open_;
  bool per_target_;
  LevelPolicy pol_;
  std::map<std::string, PacketConnPtr> conns_;
  std::chrono::steady_clock::time_point last_;
  bool done_ = false;
};

// ---- handler ----------------------------------------------------------------------------

class ProxyOutbound : public OutboundHandler {
 public:
  // pc_ shares the config LoadProxyOutbound placed in c_.proxy.
  ProxyOutbound(Instance* inst, OutboundConfig c) : inst_(inst), c_(std::move(c)), pc_(c_.proxy) {}
  const std::string& Tag() const override { return c_.tag; }

  asio::awaitable<Result<StreamPtr>> Connect(const LevelPolicy& pol) {
    // Dial limit is twice the handshake policy, or 16 s when unset: handshake 4 gives 8 s.
    auto limit = std::chrono::seconds(pol.handshake > 0 ? pol.handshake * 2 : 16);
    auto r = co_await DialStream(inst_, pc_->server, pc_->stream, c_.sockopt, limit);
    // The dial error is prefixed with the protocol name.
    if (!r.ok()) co_return Error::Wrap(pc_->protocol, r.error());
    co_return r;
  }

  asio::awaitable<void> Process(SessionPtr s, Destination dest, StreamPtr link) override {
    LevelPolicy pol = inst_->config().policy.Level(s->level);
    auto conn = co_await Connect(pol);
    if (!conn.ok()) {
      // A server reached that refused the handshake is worth the user's attention.
      Logf(conn.error().Is(kHandshakeFailed) ? Severity::kWarning : Severity::kInfo, "{}: {}",
           c_.tag, conn.error().message());
      link->Close();
      co_return;
    }
    Result<StreamPtr> st = Error("");
    const std::string& p = pc_->protocol;
    // Any protocol other than the first three takes the vmess branch; LoadProxyOutbound admits
    // only the four names of IsProxyProtocol.
    if (p == "vless")
      st = co_await vless::OpenStream(*conn, *pc_, dest);
    else if (p == "trojan")
      st = co_await trojan::OpenStream(*conn, *pc_, dest);
    else if (p == "shadowsocks")
      st = co_await shadowsocks::OpenStream(*conn, *pc_, dest);
    else
      st = co_await vmess::OpenStream(*conn, *pc_, dest);
    // The server connection and the client link are both closed when the protocol stream cannot be
    // opened.
    if (!st.ok()) {
      Logf(Severity::kInfo, "{}: {}", c_.tag, st.error().message());
      (*conn)->Close();
      link->Close();
      co_return;
    }
    co_await Relay(link, *st, pol);
  }

  asio::awaitable<void> ProcessPacket(SessionPtr s, Destination dest,
                                      PacketStreamPtr link) override {
    LevelPolicy pol = inst_->config().policy.Level(s->level);
    auto pc = pc_;
    Instance* inst = inst_;
    SockoptConfig so = c_.sockopt;
    // VLESS and VMess name one target per connection, so each target needs its own; Trojan and
    // Shadowsocks carry an address in every packet and use one connection for the flow.
    bool per_target = pc->protocol == "vless" || pc->protocol == "vmess";
    PacketRelay::Open open = [this, pc, inst, so,
                              pol](Destination d) -> asio::awaitable<Result<PacketConnPtr>> {
      // Shadowsocks skips Connect and ignores d: its datagrams go over a UDP socket to the server.
      if (pc->protocol == "shadowsocks") co_return co_await shadowsocks::OpenPackets(inst, *pc, so);
      auto conn = co_await Connect(pol);
      if (!conn.ok()) co_return conn.error();
      if (pc->protocol == "vless") co_return co_await vless::OpenPackets(*conn, *pc, d);
      if (pc->protocol == "trojan") co_return co_await trojan::OpenPackets(*conn, *pc, d);
      co_return co_await vmess::OpenPackets(*conn, *pc, d);
    };
    auto relay = std::make_shared<PacketRelay>(link, std::move(open), per_target, pol);
    co_await relay->Run(dest);
  }

 private:
  Instance* inst_;
  OutboundConfig c_;
  std::shared_ptr<const ProxyOutboundConfig> pc_;
};

}  // namespace

bool IsProxyProtocol(std::string_view p) {
  return p == "vless" || p == "trojan" || p == "shadowsocks" || p == "vmess";
}

// Takes 32 hex digits, or 36 characters with dashes at 8, 13, 18 and 23; each pair of digits makes
// one byte, high nibble first, so "a1" gives 0xa1.
std::optional<std::array<uint8_t, 16>> ParseUuid(std::string_view text) {
  std::array<uint8_t, 16> out{};
  size_t n = 0;
  bool dashed = text.size() == 36;
  // Any other length fails at once; the 36-character form holds 32 digits after its 4 dashes.
  if (!dashed && text.size() != 32) return std::nullopt;
  for (size_t i = 0; i < text.size();) {
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = Hex(text[i]), lo = i + 1 < text.size() ? Hex(text[i + 1]) : -1;
    // The n >= 16 guard keeps writes inside out; a character that is neither digit nor a placed
    // dash fails.
    if (hi < 0 || lo < 0 || n >= 16) return std::nullopt;
    out[n++] = uint8_t(hi << 4 | lo);
    i += 2;
  }
  if (n != 16) return std::nullopt;
  return out;
}

Status LoadProxyOutbound(const jsonx::Object& o, const std::string& path, OutboundConfig& out) {
  std::string err;
  Reader r(o, path, &err);
  auto pc = std::make_shared<ProxyOutboundConfig>();
  LoadOutboundCommon(r, out, &err);
  pc->protocol = out.protocol;
  // A non-proxy protocol returns here, before "settings" is read.
  if (!IsProxyProtocol(out.protocol)) return Errorf("{}: not a proxy protocol", r.Path("protocol"));
  jsonx::Object st = r.Obj("streamSettings");
  // Faults from the common members are returned before the stream settings are parsed.
  if (!err.empty()) return Error(err);
  auto sc = ParseStreamConfig(st, r.Path("streamSettings"));
  if (!sc.ok()) return sc.error();
  pc->stream = *sc;
  jsonx::Object so = r.Obj("settings");
  Reader s(so, r.Path("settings"), &err);
  if (!so)
    s.Fail("", "is required");
  else if (out.protocol == "vless")
    LoadVless(s, *pc, &err);
  else if (out.protocol == "vmess")
    LoadVmess(s, *pc, &err);
  else if (out.protocol == "trojan")
    LoadTrojan(s, *pc, &err);
  else
    LoadShadowsocks(s, *pc, &err);
  // Both readers are finished before err is checked, so faults in "settings" and at the top level
  // come back in one message.
  s.Finish();
  r.Finish();
  if (!err.empty()) return Error(err);
  // Fails only when TLS has no server name and the server address is also empty.
  if (pc->stream.security == "tls" && pc->stream.tls.server_name.empty() &&
      pc->server.address.empty())
    return Errorf("{}: TLS needs a server name", path);
  if (pc->flow == vision::kFlow || pc->flow == vision::kFlowUdp443) {
    // The flow copies inner TLS straight onto the socket under the outer TLS: only raw TCP
    // secured by our own TLS client can do that.
    StreamConfig& v = pc->stream;
    // Vision flows need raw TCP with tls or reality; with tls and no fingerprint given, "chrome"
    // is filled in.
    if (v.network != "tcp" || (v.security != "tls" && v.security != "reality"))
      return Errorf("{}: flow {} needs network \"tcp\" with security \"tls\" or \"reality\"", path,
                    Quote(pc->flow));
    if (v.security == "tls" && v.tls.fingerprint.empty()) v.tls.fingerprint = "chrome";
  }
  // out.proxy is set only when every check has passed.
  out.proxy = std::move(pc);
  return OkStatus();
}

OutboundHandlerPtr NewProxyOutbound(Instance* inst, const OutboundConfig& c) {
  return std::make_shared<ProxyOutbound>(inst, c);
}

}  // namespace orv::core
