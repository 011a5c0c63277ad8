// Field rules, matchers and balancers. Rules are checked in order; the first that matches
// names the outbound (or a balancer that picks one). No match: the first outbound.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/core.h"

namespace re2 {
class RE2;
}

namespace orv::core {

// Domain rules in the configuration's forms: plain (substring), "keyword:", "domain:",
// "full:", "regexp:", "geosite:CODE", "ext:FILE:CODE".
class DomainMatcher {
 public:
  static Result<std::shared_ptr<DomainMatcher>> Build(const std::vector<std::string>& entries);
  ~DomainMatcher();
  bool Match(std::string_view domain) const;  // domain already lower-case
  Status Add(std::string_view entry);
  // Matches what set matches too; the set is shared, not copied.
  void AddSet(std::shared_ptr<const DomainMatcher> set);
  void Merge(const DomainMatcher& o);

 private:
  // Lookups by view: matching a connection's name allocates nothing.
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Names = std::unordered_set<std::string, ViewHash, std::equal_to<>>;
  Names full_, suffix_;
  std::vector<std::string> keyword_;
  std::vector<std::shared_ptr<re2::RE2>> regex_;
  std::vector<std::shared_ptr<const DomainMatcher>> sets_;
};

// IP rules: literals, CIDR ranges, "geoip:CODE", "geoip:!CODE", "ext:FILE:CODE".
class IpMatcher {
 public:
  static Result<std::shared_ptr<IpMatcher>> Build(const std::vector<std::string>& entries);
  bool Match(const asio::ip::address& ip) const;
  Status AddCidr(std::string_view text);
  void Seal();

 private:
  std::vector<std::pair<uint32_t, uint32_t>> v4_;
  std::vector<std::pair<unsigned __int128, unsigned __int128>> v6_;
  std::vector<std::shared_ptr<IpMatcher>> negated_;
  std::vector<std::shared_ptr<IpMatcher>> sets_;
};

// "53", "1000-2000", "53,443".
class PortMatcher {
 public:
  static Result<PortMatcher> Parse(std::string_view text);
  bool Match(uint16_t p) const;

 private:
  std::vector<std::pair<uint16_t, uint16_t>> ranges_;
};

struct RouteInput {
  Network network = Network::kTcp;
  Address target;
  uint16_t port = 0;
  std::vector<asio::ip::address> resolved;  // addresses of a domain target, when known
  std::optional<asio::ip::address> source;
  uint16_t source_port = 0;
  std::string inbound_tag, user, protocol;
};

class Router {
 public:
  static Result<std::unique_ptr<Router>> Build(const RoutingConfig& c,
                                               std::vector<std::string> outbound_tags);
  ~Router();
  // The outbound tag for a connection; "" when no rule matched (the first outbound).
  // dns resolves domain targets when the domain strategy asks for addresses.
  asio::awaitable<std::string> Route(RouteInput in, DnsClient* dns);
  // Matching alone (no resolution); -1 when no rule matched.
  int MatchRule(const RouteInput& in) const;
  std::string TagOfRule(int i);
  const std::string& domain_strategy() const { return strategy_; }

 private:
  struct Rule;
  struct Balancer;
  std::vector<std::unique_ptr<Rule>> rules_;
  std::vector<std::unique_ptr<Balancer>> balancers_;
  std::vector<std::string> outbound_tags_;
  std::string strategy_;
  bool has_ip_rules_ = false;
};

}  // namespace orv::core
