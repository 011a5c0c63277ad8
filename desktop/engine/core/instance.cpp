// An instance and its parts: the outbound manager and the named traffic counters, the
// dispatcher that sniffs, routes and counts each connection and datagram flow before its
// outbound carries it, and Create, which builds every inbound and outbound from the
// configuration and binds nothing until Start.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>

#include "core/dns/dns.h"
#include "core/inbound/tun.h"
#include "core/outbound/blackhole.h"
#include "core/outbound/counters.h"
#include "core/outbound/dns_outbound.h"
#include "core/outbound/freedom.h"
#include "core/protocol/proxy.h"
#include "core/route/quic.h"
#include "core/route/router.h"
#include "core/route/sniff.h"
#include "core/socks/inbound.h"
#include "core/socks/outbound.h"

namespace orv::core {

using namespace asio::experimental::awaitable_operators;

// ---- outbound manager and statistics ---------------------------------------------------

asio::awaitable<void> OutboundHandler::ProcessPacket(SessionPtr s, Destination dest,
                                                     PacketStreamPtr link) {
  // The default closes the link at once, so an outbound that does not override this drops every
  // datagram flow given to it.
  link->Close();
  co_return;
}

// Linear search under the lock; returns the first handler whose tag equals the argument.
OutboundHandlerPtr OutboundManager::Get(std::string_view tag) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& h : handlers_)
    if (h->Tag() == tag) return h;
  return nullptr;
}

// Used as the default outbound when routing yields no tag; null only when no outbound exists.
OutboundHandlerPtr OutboundManager::First() const {
  std::lock_guard<std::mutex> l(mu_);
  return handlers_.empty() ? nullptr : handlers_.front();
}

std::vector<std::string> OutboundManager::Tags() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& h : handlers_) out.push_back(h->Tag());
  return out;
}

// Non-empty tags must be unique, while any number of handlers may share the empty tag.
Status OutboundManager::Add(OutboundHandlerPtr h) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& x : handlers_)
    if (!h->Tag().empty() && x->Tag() == h->Tag())
      return Errorf("outbound {} exists", Quote(h->Tag()));
  // A handler that replaces a removed one takes its place, so the first outbound stays first.
  auto slot = removed_.find(h->Tag());
  if (slot != removed_.end()) {
    size_t at = std::min(slot->second, handlers_.size());
    removed_.erase(slot);
    handlers_.insert(handlers_.begin() + long(at), std::move(h));
    return OkStatus();
  }
  handlers_.push_back(std::move(h));
  return OkStatus();
}

Status OutboundManager::Remove(std::string_view tag) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if ((*it)->Tag() == tag) {
      // Removing the same tag again overwrites its recorded slot with the newer position.
      removed_[(*it)->Tag()] = size_t(it - handlers_.begin());
      handlers_.erase(it);
      return OkStatus();
    }
  }
  return Errorf("no outbound {}", Quote(tag));
}

// Creates the counter on first use, so registering one name twice returns the same shared counter.
std::shared_ptr<Counter> StatsManager::Register(const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  auto& c = counters_[name];
  if (!c) c = std::make_shared<Counter>();
  return c;
}

// Never creates a counter, so only names registered in Create ever count traffic.
std::shared_ptr<Counter> StatsManager::Get(std::string_view name) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = counters_.find(name);
  return it == counters_.end() ? nullptr : it->second;
}

// ---- dispatcher ------------------------------------------------------------------------

namespace {

// Plain entries match the whole name, "full:" entries likewise, and "domain:" entries match the
// name or any subdomain at a dot boundary, so "domain:example.com" covers "a.example.com" but not
// "badexample.com".
bool Excluded(const std::vector<std::string>& list, const std::string& domain) {
  for (const auto& e : list) {
    if (e == domain) return true;
    if (e.rfind("domain:", 0) == 0) {
      std::string d = e.substr(7);
      if (domain == d ||
          (domain.size() > d.size() && domain.compare(domain.size() - d.size(), d.size(), d) == 0 &&
           domain[domain.size() - d.size() - 1] == '.'))
        return true;
    }
    if (e.rfind("full:", 0) == 0 && domain == e.substr(5)) return true;
  }
  return false;
}

// Returns zero or one counter: none without stats, for an untagged handler, or when policy
// registered no counter by that name.
std::vector<std::shared_ptr<Counter>> Counters(StatsManager* st, std::string_view kind,
                                               const std::string& tag, std::string_view dir) {
  if (!st || tag.empty()) return {};
  auto c = st->Get(fmt::format("{}>>>{}>>>traffic>>>{}", kind, tag, dir));
  if (!c) return {};
  return {c};
}

// What the router sees of a connection before sniffing.
RouteInput InputOf(const Session& s, const Destination& dest) {
  RouteInput in;
  in.network = dest.network;
  in.target = dest.address;
  in.port = dest.port;
  // The source is set only when the inbound's source address holds an IP.
  if (s.inbound.source.address.ip) in.source = s.inbound.source.address.ip;
  in.source_port = s.inbound.source.port;
  in.inbound_tag = s.inbound.tag;
  in.user = s.inbound.user;
  return in;
}

// Takes what a sniffer found as the session's settings allow: the protocol always, the name
// for routing when its protocol is one to override and the name is not excluded. Whether
// the name was taken.
bool TakeSniffed(Session& s, const Sniffed& sn, RouteInput& in) {
  // The protocol is recorded even when the name is not taken, so routing rules on protocol still
  // see it.
  s.protocol = sn.protocol;
  bool wanted = std::find(s.sniff.dest_override.begin(), s.sniff.dest_override.end(),
                          sn.protocol) != s.sniff.dest_override.end();
  // A name is refused unless its protocol is listed for override, and also when it is empty,
  // excluded or itself an IP literal.
  if (!wanted || sn.domain.empty() || Excluded(s.sniff.excluded, sn.domain) ||
      Address::Parse(sn.domain).is_ip())
    return false;
  s.sniffed_host = sn.domain;
  in.target = Address::Parse(sn.domain);
  return true;
}

// The outbound the router picks (the first one when no rule matched), recorded on the
// session; null, logged, when the tag names none.
asio::awaitable<OutboundHandlerPtr> PickOutbound(Instance* inst, Session& s, RouteInput& in,
                                                 const Destination& dest) {
  // Copies the sniffed protocol into the route input so rules on protocol can match.
  in.protocol = s.protocol;
  std::string tag = co_await inst->GetRouter()->Route(in, inst->Dns());
  // An empty tag means no rule matched and falls back to the first outbound.
  OutboundHandlerPtr h = tag.empty() ? inst->Outbounds()->First() : inst->Outbounds()->Get(tag);
  if (!h) {
    Logf(Severity::kWarning, "dispatcher: no outbound {} for {}", Quote(tag), dest.String());
    co_return nullptr;
  }
  // Overwrites the last record, which both dispatch paths create beforehand when the list is
  // empty.
  s.outbounds.back() = OutboundRecord{dest, h->Tag()};
  co_return h;
}

// The inbound's and the outbound's counters of one direction ("uplink" or "downlink").
std::vector<std::shared_ptr<Counter>> Traffic(StatsManager* st, const Session& s,
                                              const std::string& outbound, std::string_view dir) {
  // The inbound's counters come first, then the outbound's.
  auto v = Counters(st, "inbound", s.inbound.tag, dir);
  auto o = Counters(st, "outbound", outbound, dir);
  v.insert(v.end(), o.begin(), o.end());
  return v;
}

// Hands out datagrams already read (by the sniffer) before reading on.
class ReplayPackets : public PacketStream {
 public:
  ReplayPackets(std::vector<Packet> head, PacketStreamPtr inner)
      : head_(std::move(head)), inner_(std::move(inner)) {}
  // Returns the buffered datagrams in their order before any new read; writes and Close go
  // straight to the inner stream.
  asio::awaitable<bool> Read(Packet& p, error_code& ec) override {
    if (next_ < head_.size()) {
      p = std::move(head_[next_++]);
      ec = {};
      co_return true;
    }
    co_return co_await inner_->Read(p, ec);
  }
  asio::awaitable<void> Write(const Packet& p, error_code& ec) override {
    co_await inner_->Write(p, ec);
  }
  void Close() override { inner_->Close(); }

 private:
  std::vector<Packet> head_;
  size_t next_ = 0;
  PacketStreamPtr inner_;
};

}  // namespace

asio::awaitable<void> Dispatcher::Dispatch(SessionPtr s, Destination dest, StreamPtr link) {
  Instance* inst = inst_;
  auto ex = co_await asio::this_coro::executor;
  // Gives PickOutbound a record to fill in.
  if (s->outbounds.empty()) s->outbounds.push_back({});
  dest.network = Network::kTcp;
  RouteInput in = InputOf(*s, dest);

  if (s->sniff.enabled && !s->sniff.dest_override.empty()) {
    // Wait briefly for the client's first bytes; server-first protocols go on unsniffed.
    std::vector<uint8_t> head;
    Sniffed sn;
    SniffStatus st = SniffStatus::kNeedMore;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // Reading stops once the sniffer decides, after 16384 bytes, or at the 300 ms deadline shared
    // by all rounds, since each timer waits only for the time left.
    while (st == SniffStatus::kNeedMore && head.size() < 16384) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) break;
      asio::steady_timer t(ex, left);
      std::vector<uint8_t> buf(8192);
      error_code ec;
      // Whichever finishes first ends the other; index 1 means the timer fired before any bytes
      // came.
      auto r =
          co_await (link->ReadSome(asio::buffer(buf), ec) || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) break;
      size_t n = std::get<0>(r);
      if (ec) {
        // An aborted read is retried until the deadline, while any other error ends sniffing.
        if (ec != asio::error::operation_aborted) break;
        continue;
      }
      head.insert(head.end(), buf.begin(), buf.begin() + long(n));
      st = Sniff(head, &sn);
    }
    // The bytes read while sniffing are put back in front of the stream, so the outbound receives
    // the client's data from its start.
    if (!head.empty()) link = std::make_shared<PrefixStream>(std::move(head), link);
    // The destination is rewritten to the sniffed name only when the name was taken and route_only
    // is off; otherwise the name serves routing alone.
    if (st == SniffStatus::kFound && TakeSniffed(*s, sn, in) && !s->sniff.route_only)
      dest.address = in.target;
  }

  OutboundHandlerPtr h = co_await PickOutbound(inst, *s, in, dest);
  if (!h) {
    link->Close();
    co_return;
  }
  StatsManager* st = inst->Stats();
  // Each direction feeds the inbound's and the outbound's counters together.
  StreamPtr counted =
      Counted(link, Traffic(st, *s, h->Tag(), "uplink"), Traffic(st, *s, h->Tag(), "downlink"));
  AccessLog(fmt::format("{} accepted {} [{} -> {}]", s->inbound.source.HostPort(), dest.String(),
                        s->inbound.tag, h->Tag()));
  co_await h->Process(s, dest, counted);
  // Closing the link after the outbound returns ends the client side even when the outbound left
  // it open.
  link->Close();
}

asio::awaitable<void> Dispatcher::DispatchPacket(SessionPtr s, Destination dest,
                                                 PacketStreamPtr link) {
  Instance* inst = inst_;
  if (s->outbounds.empty()) s->outbounds.push_back({});
  dest.network = Network::kUdp;
  RouteInput in = InputOf(*s, dest);
  if (s->sniff.enabled && !s->sniff.dest_override.empty()) {
    // A QUIC client's first datagrams carry its Initial; wait briefly for as many as the
    // hello spans.
    auto ex = co_await asio::this_coro::executor;
    std::vector<Packet> head;
    QuicSniffer q;
    Sniffed sn;
    SniffStatus st = SniffStatus::kNeedMore;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    // At most four datagrams are held back for sniffing, within the same shared 300 ms deadline.
    while (st == SniffStatus::kNeedMore && head.size() < 4) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) break;
      asio::steady_timer t(ex, left);
      Packet p;
      error_code ec;
      auto r = co_await (link->Read(p, ec) || t.async_wait(asio::use_awaitable));
      if (r.index() == 1) break;
      bool got = std::get<0>(r);
      if (!got) break;
      // Only datagrams to the flow's own destination, compared in string form, go to the QUIC
      // sniffer; others are still buffered and replayed.
      if (p.addr.address.String() == dest.address.String() && p.addr.port == dest.port)
        st = q.Feed(p.data, &sn);
      head.push_back(std::move(p));
    }
    if (!head.empty()) link = std::make_shared<ReplayPackets>(std::move(head), link);
    // The name serves routing only: the datagrams keep their address.
    if (st == SniffStatus::kFound) TakeSniffed(*s, sn, in);
  }

  OutboundHandlerPtr h = co_await PickOutbound(inst, *s, in, dest);
  if (!h) {
    link->Close();
    co_return;
  }
  StatsManager* st = inst->Stats();
  PacketStreamPtr counted = CountedPackets(link, Traffic(st, *s, h->Tag(), "uplink"),
                                           Traffic(st, *s, h->Tag(), "downlink"));
  co_await h->ProcessPacket(s, dest, counted);
  link->Close();
}

// ---- instance --------------------------------------------------------------------------

namespace {

// What an instance logs until someone registers another handler: general messages up to
// the configured level on stderr.
class StderrHandler : public LogHandler {
 public:
  explicit StderrHandler(int level) : level_(level) {}
  // Access messages never print here, nor messages whose severity value exceeds the configured
  // level; only two labels are used, "Error" and anything else as "Info".
  void Handle(const LogMessage& m) override {
    if (m.access || int(m.severity) > level_) return;
    std::fprintf(stderr, "[%s] %s\n", m.severity == Severity::kError ? "Error" : "Info",
                 m.content.c_str());
  }

 private:
  int level_;
};

}  // namespace

Instance::Instance(Config c) : config_(std::move(c)) {}

// Close is a no-op once done, so an explicit Close before destruction is harmless.
Instance::~Instance() { Close(); }

asio::awaitable<Result<std::vector<asio::ip::address>>> Instance::Lookup(std::string domain,
                                                                         int family) {
  co_return co_await dns_->Lookup(std::move(domain), family);
}

// Builds in order: counters manager, DNS client, outbounds in configuration order (the first
// becomes the default), the router over their tags, then inbounds without starting them, and
// lastly the traffic counters policy asks for. Any error returns at once and the partly built
// instance is dropped.
Result<std::shared_ptr<Instance>> Instance::Create(const Config& c) {
  std::shared_ptr<Instance> inst(new Instance(c));
  // Every call registers another stderr handler at this configuration's level.
  RegisterLogHandler(std::make_shared<StderrHandler>(c.log.level));
  if (c.stats) inst->stats_ = std::make_unique<StatsManager>();
  inst->dns_ = std::make_unique<DnsClient>(inst.get(), c.dns);
  std::vector<std::string> tags;
  for (const auto& oc : c.outbounds) {
    OutboundHandlerPtr h;
    if (oc.protocol == "freedom")
      h = NewFreedom(inst.get(), oc);
    else if (oc.protocol == "blackhole")
      h = NewBlackhole(oc);
    else if (oc.protocol == "dns")
      h = NewDnsOutbound(inst.get(), oc);
    else if (oc.protocol == "socks")
      h = NewSocksOutbound(inst.get(), oc);
    else if (oc.proxy)
      h = NewProxyOutbound(inst.get(), oc);
    else
      return Errorf("unsupported outbound protocol {}", Quote(oc.protocol));
    // A duplicate outbound tag fails the whole creation.
    Status s = inst->outbounds_.Add(h);
    if (!s.ok()) return s.error();
    tags.push_back(oc.tag);
  }
  auto router = Router::Build(c.routing, tags);
  if (!router.ok()) return router.error();
  inst->router_ = std::move(*router);
  for (const auto& ic : c.inbounds) {
    // A tun inbound is only constructed here; its device appears no earlier than Start.
    if (ic.protocol == "tun") {
      inst->inbounds_.push_back(NewTunInbound(inst.get(), ic));
      continue;
    }
    if (ic.protocol != "socks")
      return Errorf("unsupported inbound protocol {}", Quote(ic.protocol));
    inst->inbounds_.push_back(NewSocksInbound(inst.get(), ic));
  }
  // Counters exist only for tagged inbounds and outbounds and only for directions the policy turns
  // on; Counters finds nothing for the rest.
  if (inst->stats_) {
    const PolicyConfig& p = c.policy;
    for (const auto& ic : c.inbounds) {
      if (ic.tag.empty()) continue;
      if (p.stats_inbound_uplink)
        inst->stats_->Register(fmt::format("inbound>>>{}>>>traffic>>>uplink", ic.tag));
      if (p.stats_inbound_downlink)
        inst->stats_->Register(fmt::format("inbound>>>{}>>>traffic>>>downlink", ic.tag));
    }
    for (const auto& oc : c.outbounds) {
      if (oc.tag.empty()) continue;
      if (p.stats_outbound_uplink)
        inst->stats_->Register(fmt::format("outbound>>>{}>>>traffic>>>uplink", oc.tag));
      if (p.stats_outbound_downlink)
        inst->stats_->Register(fmt::format("outbound>>>{}>>>traffic>>>downlink", oc.tag));
    }
  }
  return inst;
}

// Refused after Close and a no-op while running; if one inbound fails, the ones started before it
// are closed and the instance stays stopped.
Status Instance::Start() {
  if (closed_.load()) return Error("the instance is closed");
  if (running_.load()) return OkStatus();
  for (size_t i = 0; i < inbounds_.size(); ++i) {
    Status s = inbounds_[i]->Start();
    if (!s.ok()) {
      for (size_t j = 0; j < i; ++j) inbounds_[j]->Close();
      return s;
    }
  }
  running_ = true;
  // Dropped configuration sections are reported only once every inbound has started.
  for (const std::string& section : config_.dropped)
    Logf(Severity::kWarning, "configuration: {} is not done by this core and was left out",
         Quote(section));
  return OkStatus();
}

// close_mu_ serializes callers and the closed_ exchange makes every later call return at once;
// inbounds stop first so no new flows arrive, then outbounds, then live flows are aborted.
void Instance::Close() {
  std::lock_guard<std::mutex> close_lock(close_mu_);
  if (closed_.exchange(true)) return;
  running_ = false;
  for (auto& in : inbounds_) in->Close();
  for (const auto& tag : outbounds_.Tags())
    if (auto h = outbounds_.Get(tag)) h->Close();
  // The tracked aborts are swapped out under mu_ and run after the lock is released, so an abort
  // that calls Untrack does not wait on mu_.
  std::map<uint64_t, std::function<void()>> live;
  {
    std::lock_guard<std::mutex> l(mu_);
    live.swap(live_);
  }
  for (auto& [id, abort] : live) abort();
}

// Ids only increase, so a finished flow's Untrack never removes a newer flow's entry.
uint64_t Instance::Track(std::function<void()> abort) {
  std::lock_guard<std::mutex> l(mu_);
  uint64_t id = next_id_++;
  live_[id] = std::move(abort);
  return id;
}

void Instance::Untrack(uint64_t id) {
  std::lock_guard<std::mutex> l(mu_);
  live_.erase(id);
}

// Configuration errors come back before any part of an instance is built.
Result<InstancePtr> New(const jsonx::Object& config) {
  auto c = LoadConfig(config);
  if (!c.ok()) return c.error();
  return Instance::Create(*c);
}

Result<InstancePtr> New(std::string_view config_text) {
  auto c = LoadConfig(config_text);
  if (!c.ok()) return c.error();
  return Instance::Create(*c);
}

}  // namespace orv::core
