/*
 * Compiles routing rules from configuration into matchers and picks an outbound tag for each
 * connection. DomainMatcher, IpMatcher and PortMatcher are built from rule text. geosite, geoip
 * and ext: entries load matchers through the GeoProvider and keep them in a process-wide cache
 * keyed by file path and code, so rules naming the same set share one matcher. Router::Build turns
 * each RuleConfig into a Rule in configuration order. Route may first resolve the target domain as
 * the domain strategy says; MatchRule returns the first rule whose conditions all hold, and
 * TagOfRule maps it to an outbound, possibly through a balancer.
 */
#include "core/route/router.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "base/text.h"
#include "core/dns/dns.h"

namespace orv::core {
namespace {

// Returns true for an empty prefix.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Matchers of the routing data files are read once per file and code, and shared.
struct GeoCache {
  // One mutex guards both maps and stays held while a file loads, so concurrent builds naming the
  // same key load it once.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<IpMatcher>> ips;
  std::map<std::string, std::shared_ptr<DomainMatcher>> sites;
};
GeoCache& Cache() {
  // The cache is allocated once and never deleted, so it outlives static destruction.
  static GeoCache* c = new GeoCache;
  return *c;
}

// Relative names are resolved under AssetDir.
std::string AssetPath(const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  return AssetDir() + "/" + file;
}

// Names containing .. or / are rejected before any lookup. The cache key joins the full path and
// the lowercased code, so geoip.dat with CN and with cn share one entry, while the provider is
// asked with the code as given. Failures are not cached.
Result<std::shared_ptr<IpMatcher>> GeoIp(const std::string& file, const std::string& code) {
  if (file.find("..") != std::string::npos || file.find('/') != std::string::npos)
    return Errorf("{}: routing data files must lie in the asset directory", Quote(file));
  std::string path = AssetPath(file);
  std::string key = path + "|" + AsciiLower(code);
  std::lock_guard<std::mutex> l(Cache().mu);
  if (auto it = Cache().ips.find(key); it != Cache().ips.end()) return it->second;
  auto geo = GetGeoProvider();
  if (!geo) return Errorf("{}: no reader for routing data files", file);
  auto cidrs = geo->Cidrs(path, code);
  if (!cidrs.ok()) return Error::Wrap(fmt::format("{}: {}", file, code), cidrs.error());
  auto m = std::make_shared<IpMatcher>();
  for (const auto& c : *cidrs) {
    Status s = m->AddCidr(c);
    if (!s.ok()) return Error::Wrap(fmt::format("{}: {}", file, code), s.error());
  }
  // The matcher is sealed before it is shared, because Match relies on sorted, merged ranges.
  m->Seal();
  Cache().ips[key] = m;
  return m;
}

Result<std::shared_ptr<DomainMatcher>> GeoSite(const std::string& file, const std::string& code) {
  if (file.find("..") != std::string::npos || file.find('/') != std::string::npos)
    return Errorf("{}: routing data files must lie in the asset directory", Quote(file));
  std::string path = AssetPath(file);
  // A code such as cn@ads splits into code cn and attribute ads. The cache key still uses the
  // whole code, attribute included.
  std::string c = code, attr;
  if (size_t at = c.find('@'); at != std::string::npos) {
    attr = c.substr(at + 1);
    c = c.substr(0, at);
  }
  std::string key = path + "|" + AsciiLower(code);
  std::lock_guard<std::mutex> l(Cache().mu);
  if (auto it = Cache().sites.find(key); it != Cache().sites.end()) return it->second;
  auto geo = GetGeoProvider();
  if (!geo) return Errorf("{}: no reader for routing data files", file);
  auto entries = geo->Domains(path, c, attr);
  if (!entries.ok()) return Error::Wrap(fmt::format("{}: {}", file, code), entries.error());
  auto m = std::make_shared<DomainMatcher>();
  for (const auto& e : *entries) {
    Status s = m->Add(e);
    if (!s.ok()) return Error::Wrap(fmt::format("{}: {}", file, code), s.error());
  }
  // Unlike IP matchers, domain matchers need no sealing step before being cached.
  Cache().sites[key] = m;
  return m;
}

// "ext:file.dat:code"
bool SplitExt(std::string_view e, std::string* file, std::string* code) {
  e.remove_prefix(4);
  size_t c = e.find(':');
  if (c == std::string_view::npos || c == 0 || c + 1 >= e.size()) return false;
  *file = std::string(e.substr(0, c));
  *code = std::string(e.substr(c + 1));
  return true;
}

}  // namespace

DomainMatcher::~DomainMatcher() = default;

// The prefix decides the kind of entry. regexp: holds a pattern, domain: matches the name or any
// parent, full: needs an exact match and keyword: a substring, while geosite: and ext: add shared
// sets. An entry with no prefix is a keyword. Literal values are lowercased; patterns are kept as
// written.
Status DomainMatcher::Add(std::string_view entry) {
  std::string e(entry);
  if (StartsWith(e, "regexp:")) {
    // Quiet keeps RE2 from logging; the compile error is returned to the caller instead.
    auto re = std::make_shared<re2::RE2>(e.substr(7), re2::RE2::Quiet);
    if (!re->ok())
      return Errorf("invalid regular expression {}: {}", Quote(e.substr(7)), re->error());
    regex_.push_back(std::move(re));
  } else if (StartsWith(e, "domain:")) {
    if (e.size() == 7) return Error("empty domain rule");
    suffix_.insert(AsciiLower(e.substr(7)));
  } else if (StartsWith(e, "full:")) {
    if (e.size() == 5) return Error("empty domain rule");
    full_.insert(AsciiLower(e.substr(5)));
  } else if (StartsWith(e, "keyword:")) {
    keyword_.push_back(AsciiLower(e.substr(8)));
  } else if (StartsWith(e, "geosite:")) {
    auto m = GeoSite("geosite.dat", e.substr(8));
    if (!m.ok()) return m.error();
    sets_.push_back(*m);
  } else if (StartsWith(e, "ext:")) {
    std::string file, code;
    if (!SplitExt(e, &file, &code)) return Errorf("invalid rule {}", Quote(e));
    auto m = GeoSite(file, code);
    if (!m.ok()) return m.error();
    sets_.push_back(*m);
  } else if (StartsWith(e, "dotless:")) {
    return Errorf("unsupported domain rule {}", Quote(e));
  } else {
    if (e.empty()) return Error("empty domain rule");
    keyword_.push_back(AsciiLower(e));
  }
  return OkStatus();
}

// A null set is ignored, so callers may pass an optional set unchecked.
void DomainMatcher::AddSet(std::shared_ptr<const DomainMatcher> set) {
  if (set) sets_.push_back(std::move(set));
}

Result<std::shared_ptr<DomainMatcher>> DomainMatcher::Build(
    const std::vector<std::string>& entries) {
  auto m = std::make_shared<DomainMatcher>();
  for (const auto& e : entries) {
    Status s = m->Add(e);
    if (!s.ok()) return s.error();
  }
  return m;
}

// d is not lowercased here, since Router passes a lowercased name. The checks run from cheapest to
// costliest: full, suffix, keyword, regex, then shared sets.
bool DomainMatcher::Match(std::string_view d) const {
  if (d.empty()) return false;
  if (!full_.empty() && full_.find(d) != full_.end()) return true;
  if (!suffix_.empty()) {
    // The name itself, then each parent: "a.b.c", "b.c", "c".
    std::string_view v = d;
    // Only whole labels are dropped, so suffix b.c matches a.b.c but not xb.c.
    for (;;) {
      if (suffix_.find(v) != suffix_.end()) return true;
      size_t dot = v.find('.');
      if (dot == std::string_view::npos) break;
      v.remove_prefix(dot + 1);
    }
  }
  for (const auto& k : keyword_)
    if (d.find(k) != std::string_view::npos) return true;
  const re2::StringPiece piece(d.data(), d.size());
  for (const auto& re : regex_)
    if (re2::RE2::PartialMatch(piece, *re)) return true;
  for (const auto& s : sets_)
    if (s->Match(d)) return true;
  return false;
}

namespace {
// The 16 address bytes are packed big-endian into one 128-bit integer, so ranges compare as plain
// numbers.
unsigned __int128 V6(const asio::ip::address_v6& a) {
  auto b = a.to_bytes();
  unsigned __int128 v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}
}  // namespace

Status IpMatcher::AddCidr(std::string_view text) {
  std::string t(text);
  int prefix = -1;
  if (size_t slash = t.find('/'); slash != std::string::npos) {
    std::string p = t.substr(slash + 1);
    // At most three digits are allowed, so stoi cannot overflow.
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), ::isdigit))
      return Errorf("invalid IP range {}", Quote(text));
    prefix = std::stoi(p);
    t = t.substr(0, slash);
  }
  error_code ec;
  auto ip = asio::ip::make_address(t, ec);
  if (ec) return Errorf("invalid IP address {}", Quote(text));
  // A v4-mapped IPv6 address is stored as IPv4, as Match also converts, so both spellings meet the
  // same ranges.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) {
    if (prefix < 0) prefix = 32;
    if (prefix > 32) return Errorf("invalid IP range {}", Quote(text));
    uint32_t v = ip.to_v4().to_uint();
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
    v4_.push_back({v & mask, (v & mask) | ~mask});
  } else {
    if (prefix < 0) prefix = 128;
    if (prefix > 128) return Errorf("invalid IP range {}", Quote(text));
    unsigned __int128 v = V6(ip.to_v6());
    unsigned __int128 mask = prefix == 0 ? 0 : ~(unsigned __int128)0 << (128 - prefix);
    v6_.push_back({v & mask, (v & mask) | ~mask});
  }
  return OkStatus();
}

void IpMatcher::Seal() {
  auto merge = [](auto& v) {
    std::sort(v.begin(), v.end());
    size_t out = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (out > 0 && v[i].first <= v[out - 1].second) {
        v[out - 1].second = std::max(v[out - 1].second, v[i].second);
      } else {
        v[out++] = v[i];
      }
    }
    v.resize(out);
  };
  merge(v4_);
  merge(v6_);
}

Result<std::shared_ptr<IpMatcher>> IpMatcher::Build(const std::vector<std::string>& entries) {
  auto m = std::make_shared<IpMatcher>();
  for (const auto& raw : entries) {
    std::string e = raw;
    // The geoip: prefix is case-insensitive, while the code after it keeps its case. A leading !
    // puts the set in negated_, where any address outside that set counts as a hit.
    if (StartsWith(AsciiLower(e), "geoip:")) {
      std::string code = e.substr(6);
      bool neg = !code.empty() && code[0] == '!';
      if (neg) code = code.substr(1);
      if (code.empty()) return Errorf("invalid rule {}", Quote(e));
      auto g = GeoIp("geoip.dat", code);
      if (!g.ok()) return g.error();
      (neg ? m->negated_ : m->sets_).push_back(*g);
    } else if (StartsWith(e, "ext:")) {
      std::string file, code;
      if (!SplitExt(e, &file, &code)) return Errorf("invalid rule {}", Quote(e));
      auto g = GeoIp(file, code);
      if (!g.ok()) return g.error();
      m->sets_.push_back(*g);
    } else {
      Status s = m->AddCidr(e);
      if (!s.ok()) return s.error();
    }
  }
  // Sealing happens once here, after every entry has been added.
  m->Seal();
  return m;
}

// The matcher's own ranges come first: upper_bound finds the first range starting after x, and x
// is inside when it does not pass the end of the range before it. Then come shared sets, and last
// the negated sets, each of which hits when the address is not in it.
bool IpMatcher::Match(const asio::ip::address& raw) const {
  asio::ip::address ip = raw;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  auto in = [](const auto& v, auto x) {
    auto it = std::upper_bound(v.begin(), v.end(), x,
                               [](auto val, const auto& r) { return val < r.first; });
    return it != v.begin() && x <= std::prev(it)->second;
  };
  if (ip.is_v4() ? in(v4_, ip.to_v4().to_uint()) : in(v6_, V6(ip.to_v6()))) return true;
  for (const auto& s : sets_)
    if (s->Match(ip)) return true;
  for (const auto& s : negated_)
    if (!s->Match(ip)) return true;
  return false;
}

// Parses comma-separated ports or a-b ranges, with spaces allowed around each part, for example
// "53, 1000-2000". Empty text, an empty part left by a trailing comma, a reversed range and values
// above 65535 are all errors.
Result<PortMatcher> PortMatcher::Parse(std::string_view text) {
  PortMatcher m;
  size_t pos = 0;
  std::string t(text);
  while (pos <= t.size()) {
    size_t c = t.find(',', pos);
    std::string part = t.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
    part.erase(0, part.find_first_not_of(' '));
    part.erase(part.find_last_not_of(' ') + 1);
    size_t dash = part.find('-');
    auto num = [](const std::string& s, int* v) {
      // At most five digits are allowed, which keeps stoi in range before the 65535 check.
      if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
      *v = std::stoi(s);
      return *v <= 65535;
    };
    int a = 0, b = 0;
    if (dash == std::string::npos) {
      if (!num(part, &a)) return Errorf("invalid port {}", Quote(part));
      b = a;
    } else if (!num(part.substr(0, dash), &a) || !num(part.substr(dash + 1), &b) || a > b) {
      return Errorf("invalid port range {}", Quote(part));
    }
    m.ranges_.push_back({uint16_t(a), uint16_t(b)});
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  return m;
}

bool PortMatcher::Match(uint16_t p) const {
  for (auto [a, b] : ranges_)
    if (p >= a && p <= b) return true;
  return false;
}

// An unset matcher or an empty list places no condition on a route. tcp and udp both stay true
// unless the rule gives network text.
struct Router::Rule {
  std::string tag;  // outbound
  std::string balancer;
  std::shared_ptr<const DomainMatcher> domain;
  std::shared_ptr<IpMatcher> ip, source;
  std::optional<PortMatcher> port, source_port;
  std::vector<std::string> inbound, users, protocols;
  bool tcp = true, udp = true;
};

struct Router::Balancer {
  std::string tag, strategy, fallback;
  std::vector<std::string> selector;
  // The round-robin counter is shared by all routing threads, so it is atomic.
  std::atomic<uint64_t> next{0};
};

Router::~Router() = default;

// Rules keep configuration order, which is also the match order. An error names the failing rule
// by index, as routing.rules[2]. has_ip_rules_ is set when any rule has IP conditions, and only
// then does Route consider DNS.
Result<std::unique_ptr<Router>> Router::Build(const RoutingConfig& c,
                                              std::vector<std::string> outbound_tags) {
  std::unique_ptr<Router> r(new Router);
  r->strategy_ = c.domain_strategy;
  r->outbound_tags_ = std::move(outbound_tags);
  for (size_t i = 0; i < c.rules.size(); ++i) {
    const RuleConfig& rc = c.rules[i];
    auto rule = std::make_unique<Rule>();
    auto fail = [&](const Error& e) { return Error::Wrap(fmt::format("routing.rules[{}]", i), e); };
    rule->tag = rc.outbound_tag;
    rule->balancer = rc.balancer_tag;
    if (!rc.domain.empty()) {
      auto m = DomainMatcher::Build(rc.domain);
      if (!m.ok()) return fail(m.error());
      (*m)->AddSet(rc.domain_set);
      rule->domain = *m;
    } else if (rc.domain_set) {
      rule->domain = rc.domain_set;
    }
    if (!rc.ip.empty()) {
      auto m = IpMatcher::Build(rc.ip);
      if (!m.ok()) return fail(m.error());
      rule->ip = *m;
      r->has_ip_rules_ = true;
    }
    if (!rc.source.empty()) {
      auto m = IpMatcher::Build(rc.source);
      if (!m.ok()) return fail(m.error());
      rule->source = *m;
    }
    if (rc.has_port) {
      auto p = PortMatcher::Parse(rc.port);
      if (!p.ok()) return fail(p.error());
      rule->port = *p;
    }
    if (rc.has_source_port) {
      auto p = PortMatcher::Parse(rc.source_port);
      if (!p.ok()) return fail(p.error());
      rule->source_port = *p;
    }
    if (rc.has_network) {
      // This is a substring test, so "tcp,udp" enables both networks, and text naming neither
      // disables both.
      rule->tcp = rc.network.find("tcp") != std::string::npos;
      rule->udp = rc.network.find("udp") != std::string::npos;
    }
    rule->inbound = rc.inbound_tag;
    rule->users = rc.user;
    rule->protocols = rc.protocol;
    r->rules_.push_back(std::move(rule));
  }
  for (const auto& bc : c.balancers) {
    auto b = std::make_unique<Balancer>();
    b->tag = bc.tag;
    b->strategy = bc.strategy;
    b->fallback = bc.fallback_tag;
    b->selector = bc.selector;
    r->balancers_.push_back(std::move(b));
  }
  return r;
}

int Router::MatchRule(const RouteInput& in) const {
  // The domain is lowercased once for all rules and left empty for IP targets.
  std::string domain = in.target.is_domain() ? AsciiLower(in.target.domain) : "";
  for (size_t i = 0; i < rules_.size(); ++i) {
    const Rule& r = *rules_[i];
    if (in.network == Network::kTcp ? !r.tcp : !r.udp) continue;
    // A rule with domain conditions never matches a target given as an IP address.
    if (r.domain && !(in.target.is_domain() && r.domain->Match(domain))) continue;
    if (r.ip) {
      bool hit = false;
      // An IP rule hits on the target address or on any of the resolved addresses.
      if (in.target.ip) hit = r.ip->Match(*in.target.ip);
      for (const auto& a : in.resolved)
        if (!hit && r.ip->Match(a)) hit = true;
      if (!hit) continue;
    }
    if (r.port && !r.port->Match(in.port)) continue;
    // A source rule matches only when the source address is known.
    if (r.source && !(in.source && r.source->Match(*in.source))) continue;
    if (r.source_port && !r.source_port->Match(in.source_port)) continue;
    if (!r.inbound.empty() &&
        std::find(r.inbound.begin(), r.inbound.end(), in.inbound_tag) == r.inbound.end())
      continue;
    if (!r.users.empty() && std::find(r.users.begin(), r.users.end(), in.user) == r.users.end())
      continue;
    if (!r.protocols.empty() &&
        std::find(r.protocols.begin(), r.protocols.end(), in.protocol) == r.protocols.end())
      continue;
    return int(i);
  }
  return -1;
}

// A rule's direct tag wins. Otherwise, the first balancer with the rule's balancer tag picks among
// outbound tags that start with any of its selector prefixes, in outbound order. For example,
// selector proxy- with tags direct, proxy-a and proxy-b gives proxy-a and proxy-b. No candidates
// gives the fallback tag. roundRobin cycles through a shared counter, and any other strategy picks
// at random. If no balancer has the tag, the result is empty.
std::string Router::TagOfRule(int i) {
  const Rule& r = *rules_[size_t(i)];
  if (!r.tag.empty()) return r.tag;
  for (auto& b : balancers_) {
    if (b->tag != r.balancer) continue;
    std::vector<const std::string*> cands;
    for (const auto& t : outbound_tags_)
      for (const auto& s : b->selector)
        if (!s.empty() && StartsWith(t, s)) {
          cands.push_back(&t);
          break;
        }
    if (cands.empty()) return b->fallback;
    if (b->strategy == "roundRobin") return *cands[b->next.fetch_add(1) % cands.size()];
    // Each thread has its own generator, so random picks need no lock.
    static thread_local std::mt19937 rng{std::random_device{}()};
    return *cands[std::uniform_int_distribution<size_t>(0, cands.size() - 1)(rng)];
  }
  return "";
}

// Resolution happens only for domain targets, and only when some rule tests IPs, a DNS client is
// given and the input brings no addresses. IPOnDemand resolves before matching; IPIfNonMatch
// resolves only after a miss and then matches again. Lookup failures are ignored and the earlier
// result stands. An empty string means no rule matched.
asio::awaitable<std::string> Router::Route(RouteInput in, DnsClient* dns) {
  bool resolvable = in.target.is_domain() && has_ip_rules_ && dns && in.resolved.empty();
  if (resolvable && strategy_ == "IPOnDemand") {
    auto r = co_await dns->Lookup(in.target.domain);
    if (r.ok()) in.resolved = *r;
  }
  int i = MatchRule(in);
  if (i < 0 && resolvable && strategy_ == "IPIfNonMatch") {
    auto r = co_await dns->Lookup(in.target.domain);
    if (r.ok()) {
      in.resolved = *r;
      i = MatchRule(in);
    }
  }
  if (i < 0) co_return "";
  co_return TagOfRule(i);
}

}  // namespace orv::core
