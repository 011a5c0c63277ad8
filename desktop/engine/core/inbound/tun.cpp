/*
 * Serves a tun device: it opens the device, runs a rewriting stack on its queues, self-tests it,
 * then adds routes. Each TCP flow and UDP flow the stack hands back is dispatched through the
 * owning instance with a fresh session. Start and Close are serialized by mu_, and a failed Start
 * tears down whatever it had built. ParseTunSettings validates the JSON settings that the inbound
 * is built from.
 */
#include "core/inbound/tun.h"

#include <mutex>

#include "core/settings_reader.h"
#include "core/tun/autoiface.h"
#include "core/tun/stack.h"

namespace orv::core {

namespace {

// Errors read "settings.<member>: <what>".
Status Bad(std::string_view member, std::string_view what) {
  return Errorf("settings.{}: {}", member, what);
}

class TunInbound : public Inbound,
                   public tun::StackHandler,
                   public std::enable_shared_from_this<TunInbound> {
 public:
  TunInbound(Instance* inst, InboundConfig c, TunSettings s)
      : inst_(inst), c_(std::move(c)), s_(std::move(s)) {}

  // Start does nothing while a device is open. A failure undoes the partial start, so a later
  // Start begins from scratch.
  Status Start() override {
    std::lock_guard<std::mutex> l(mu_);
    if (dev_) return OkStatus();
    Status s = StartLocked();
    if (!s.ok()) StopLocked();
    return s;
  }

  void Close() override {
    std::lock_guard<std::mutex> l(mu_);
    StopLocked();
  }

  // The locked owner keeps the instance alive for the whole dispatch. Flows arriving after the
  // instance has closed are dropped.
  asio::awaitable<void> ServeStream(Destination source, Destination target, StreamPtr s) override {
    std::shared_ptr<Instance> inst = Owner();
    if (!inst || inst->Closed()) co_return;
    co_await inst->GetDispatcher()->Dispatch(NewSession(inst, source), target, s);
  }

  asio::awaitable<void> ServeDatagrams(Destination source, Destination first,
                                       PacketStreamPtr p) override {
    std::shared_ptr<Instance> inst = Owner();
    if (!inst || inst->Closed()) co_return;
    co_await inst->GetDispatcher()->DispatchPacket(NewSession(inst, source), first, p);
  }

 private:
  // The stack may call in while the instance is being destroyed: only the weak reference
  // taken at start is touched, never inst_.
  std::shared_ptr<Instance> Owner() { return owner_.lock(); }

  // The session carries one empty outbound entry, the inbound's sniffing settings and the
  // configured user level. can_splice is set to true.
  SessionPtr NewSession(const std::shared_ptr<Instance>& inst, Destination source) {
    auto sess = std::make_shared<Session>();
    sess->instance = inst;
    sess->inbound.name = "tun";
    sess->inbound.tag = c_.tag;
    sess->inbound.source = std::move(source);
    sess->inbound.can_splice = true;
    sess->outbounds.push_back({});
    sess->sniff = SniffRequest{c_.sniffing.enabled, c_.sniffing.route_only,
                               c_.sniffing.dest_override, c_.sniffing.domains_excluded};
    sess->level = s_.user_level;
    return sess;
  }

  // The order of steps matters: weak owner, interface tracker, device, stack, self-test, routes,
  // socket hook. Any failure returns at once, and Start then calls StopLocked.
  Status StartLocked() {
    owner_ = inst_->weak_from_this();
    if (s_.auto_interface) {
      auto t = tun::IfaceTracker::Start(s_.name);
      if (!t.ok()) return t.error();
      tracker_ = *t;
    }
    tun::DeviceConfig dc{s_.name, s_.mtu, s_.gateway};
    dc.queues = tun::DefaultQueues();
    auto dev = tun::Device::Open(dc);
    if (!dev.ok()) return dev.error();
    dev_ = std::move(*dev);

    LevelPolicy pol = inst_->config().policy.Level(s_.user_level);
    tun::StackOptions so;
    so.fds = dev_->fds();
    so.vnet_header = dev_->vnet_header();
    so.mtu = s_.mtu;
    // Parsing allows at most one gateway per family, so each of v4 and v6 is set at most once.
    for (const tun::Prefix& g : s_.gateway) (g.is_v6() ? so.v6 : so.v4) = g;
    // A zero policy value falls back to a 300 s UDP idle time and an 8 s handshake.
    so.udp_idle = std::chrono::seconds(pol.conn_idle > 0 ? pol.conn_idle : 300);
    so.handshake = std::chrono::seconds(pol.handshake > 0 ? pol.handshake : 8);
    auto st = tun::NewRewriteStack(so, weak_from_this());
    if (!st.ok()) return st.error();
    stack_ = *st;
    if (Status s = stack_->Start(); !s.ok()) return s;
    // Before any route points here: a host firewall that drops the rewritten packets would
    // otherwise turn the tunnel into a silent black hole.
    if (Status s = stack_->SelfTest(std::chrono::seconds(2)); !s.ok()) return s;
    // Routes are added only after the self-test passes.
    if (Status s = dev_->AddRoutes(s_.routes); !s.ok()) return s;
    // The hook is registered only in "auto" interface mode.
    if (tracker_) RegisterSocketControl(tun::BindToInterfaceHook(tracker_));
    Logf(Severity::kInfo, "tun: {} is up (mtu {}, {} routes, {} queues, offloads {})", s_.name,
         s_.mtu, s_.routes.size(), dev_->fds().size(), dev_->OffloadText());
    return OkStatus();
  }

  // The stack was given the device's descriptors, so it is closed before the device.
  void StopLocked() {
    if (stack_) stack_->Close();
    stack_.reset();
    if (dev_) dev_->Close();
    dev_.reset();
    // The hook registered at start keeps the tracker's last interface; only following
    // changes stops here.
    if (tracker_) tracker_->Stop();
    tracker_.reset();
  }

  Instance* const inst_;
  std::weak_ptr<Instance> owner_;
  const InboundConfig c_;
  const TunSettings s_;
  std::mutex mu_;
  // State below is protected by mu_.
  std::shared_ptr<tun::IfaceTracker> tracker_;
  std::unique_ptr<tun::Device> dev_;
  std::shared_ptr<tun::Stack> stack_;
};

}  // namespace

// Null settings fail with the name error. Reader errors collect in err and are checked only after
// every member has been read.
Result<TunSettings> ParseTunSettings(const jsonx::Object& settings) {
  TunSettings t;
  if (!settings) return Bad("name", "a device name is required").error();
  std::string err;
  Reader r(settings, "settings", &err);
  t.name = r.Str("name");
  t.mtu = int(r.Int("mtu", t.mtu, 576, 65535));
  // Both keys hold prefix lists. The first bad entry records an error and skips the rest of that
  // key.
  for (const char* k : {"gateway", "autoSystemRoutingTable"}) {
    for (const std::string& text : r.Strings(k)) {
      auto p = tun::Prefix::Parse(text);
      if (!p.ok()) {
        r.Fail(k, p.error().message());
        break;
      }
      (k == std::string_view("gateway") ? t.gateway : t.routes).push_back(*p);
    }
  }
  std::string mode = r.Str("autoOutboundsInterface");
  if (mode == "auto")
    t.auto_interface = true;
  else if (!mode.empty())
    r.Fail("autoOutboundsInterface",
           fmt::format("only \"auto\" is supported, not {}", Quote(mode)));
  // userLevel must be between 0 and 1048576.
  t.user_level = int(r.Int("userLevel", 0, 0, 1 << 20));
  t.desc = r.Str("desc");
  t.dns = r.Strings("dns");
  r.Finish();
  if (!r.ok()) return Error(err);
  if (t.name.empty()) return Bad("name", "a device name is required").error();
  if (t.gateway.empty()) return Bad("gateway", "at least one gateway address is required").error();
  // These per-family flags are also used for the route check below.
  bool v4 = false, v6 = false;
  for (const tun::Prefix& g : t.gateway) {
    bool& seen = g.is_v6() ? v6 : v4;
    if (seen) return Bad("gateway", "at most one address per IP family").error();
    seen = true;
    // The stack rewrites flows to the gateway from the address after it.
    if (size_t(g.len) + 2 > (g.is_v6() ? 128u : 32u))
      return Bad("gateway", fmt::format("{} leaves no room for a second address", g.String()))
          .error();
  }
  // Example: an IPv6 route with only an IPv4 gateway is rejected.
  for (const tun::Prefix& r : t.routes) {
    if ((r.is_v6() && !v6) || (!r.is_v6() && !v4))
      return Bad("autoSystemRoutingTable",
                 fmt::format("{} needs a gateway of its family", r.String()))
          .error();
  }
  return t;
}

// Without tun settings, the inbound gets default TunSettings.
std::shared_ptr<Inbound> NewTunInbound(Instance* inst, const InboundConfig& c) {
  return std::make_shared<TunInbound>(inst, c, c.tun ? *c.tun : TunSettings{});
}

}  // namespace orv::core
