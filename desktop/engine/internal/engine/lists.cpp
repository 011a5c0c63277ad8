// The user's routing lists against the core's own matchers: an entry the core refuses is
// found before it can take a running tunnel down.
#include "base/text.h"
#include "engine/engine.h"
#include "xconf/routing.h"

namespace orv::engine {

std::vector<RefusedListEntry> RefusedListEntries(const settings::Settings& s) {
  std::vector<RefusedListEntry> out;
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {
      {"proxyList", &s.ProxyList}, {"directList", &s.DirectList}, {"blockList", &s.BlockList}};
  for (const auto& [name, list] : lists) {
    // Each entry in the form the rewrite gives it, and where it came from.
    std::vector<std::string> domains, ips;
    std::vector<size_t> fromDomain, fromIP;
    for (size_t i = 0; i < list->size(); ++i) {
      std::string_view e = TrimSpace((*list)[i]);
      if (e.empty()) continue;
      if (xconf::LooksLikeIP(e)) {
        ips.emplace_back(e);
        fromIP.push_back(i);
      } else {
        domains.push_back(xconf::NormalizeDomain(e));
        fromDomain.push_back(i);
      }
    }
    // The matcher stops at the first refusal: the rest is checked again from there.
    for (size_t at = 0; at < domains.size();) {
      std::vector<std::string> rest(domains.begin() + static_cast<ptrdiff_t>(at), domains.end());
      auto bad = xcore::RefusedDomainEntry(rest);
      if (!bad) break;
      out.push_back({name, (*list)[fromDomain[at + bad->Index]], bad->Why});
      at += bad->Index + 1;
    }
    for (size_t at = 0; at < ips.size();) {
      std::vector<std::string> rest(ips.begin() + static_cast<ptrdiff_t>(at), ips.end());
      auto bad = xcore::RefusedIPEntry(rest);
      if (!bad) break;
      out.push_back({name, (*list)[fromIP[at + bad->Index]], bad->Why});
      at += bad->Index + 1;
    }
  }
  return out;
}

settings::Settings WithoutEntries(const settings::Settings& s,
                                  const std::vector<RefusedListEntry>& refused) {
  settings::Settings out = s;
  for (const auto& r : refused) {
    std::vector<std::string>* list = r.List == "proxyList"    ? &out.ProxyList
                                     : r.List == "directList" ? &out.DirectList
                                                              : &out.BlockList;
    std::erase(*list, r.Entry);
  }
  return out;
}

std::shared_ptr<const settings::Settings> Engine::loadSettings() {
  std::shared_ptr<const settings::Settings> read = settingsFile_.Read();
  {
    std::lock_guard<std::mutex> lk(cleanMu);
    if (read == cleanOf_) return clean_;
  }
  auto refused = RefusedListEntries(*read);
  std::shared_ptr<const settings::Settings> clean = read;
  if (!refused.empty()) {
    // Written by an older version or by hand: the tunnel comes up without the entry.
    for (const auto& r : refused) {
      logx::Warnf("settings: {} entry {} left out: {}", r.List, Quote(r.Entry), r.Why);
    }
    clean = std::make_shared<const settings::Settings>(WithoutEntries(*read, refused));
  }
  std::lock_guard<std::mutex> lk(cleanMu);
  cleanOf_ = read;
  clean_ = clean;
  return clean;
}

}  // namespace orv::engine
