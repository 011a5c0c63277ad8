// The routing data files through the geodat reader; each file is loaded once per path.
#include <map>
#include <mutex>

#include "core/core.h"
#include "geodata/geodat.h"

namespace orv::core {
namespace {

// The provider keeps every geodat file it has loaded, keyed by the requested path, for its whole
// life. One mutex covers both maps, so a first load of an IP file also blocks site lookups.
class DatProvider : public GeoProvider {
 public:
  // A file is stored only when Load succeeds. A failed load is not cached and is tried again on
  // the next call. Each range is returned in its text form.
  Result<std::vector<std::string>> Cidrs(const std::string& file,
                                         const std::string& code) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = ips_.find(file);
    if (it == ips_.end()) {
      auto f = geodat::GeoIPFile::Load(file);
      if (!f.ok()) return f.error();
      it = ips_.emplace(file, std::move(*f)).first;
    }
    auto list = it->second.Get(code);
    if (!list.ok()) return list.error();
    std::vector<std::string> out;
    for (const auto& c : *list) out.push_back(c.String());
    return out;
  }

  Result<std::vector<std::string>> Domains(const std::string& file, const std::string& code,
                                           const std::string& attr) override {
    // Attribute requests are rejected before the lock is taken, so they never load the file.
    if (!attr.empty()) return Errorf("site attributes ({}) are not supported", Quote("@" + attr));
    std::lock_guard<std::mutex> l(mu_);
    auto it = sites_.find(file);
    if (it == sites_.end()) {
      auto f = geodat::GeoSiteFile::Load(file);
      if (!f.ok()) return f.error();
      it = sites_.emplace(file, std::move(*f)).first;
    }
    auto list = it->second.Get(code);
    if (!list.ok()) return list.error();
    std::vector<std::string> out;
    for (const auto& d : *list) {
      // Each geodat type maps to the prefix that DomainMatcher::Add parses; for example, a
      // RootDomain entry example.com becomes domain:example.com.
      switch (d.type) {
        case geodat::DomainType::Plain:
          out.push_back("keyword:" + d.value);
          break;
        case geodat::DomainType::Regex:
          out.push_back("regexp:" + d.value);
          break;
        case geodat::DomainType::RootDomain:
          out.push_back("domain:" + d.value);
          break;
        case geodat::DomainType::Full:
          out.push_back("full:" + d.value);
          break;
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::map<std::string, geodat::GeoIPFile> ips_;
  std::map<std::string, geodat::GeoSiteFile> sites_;
};

}  // namespace

// Created on the first call and shared by all callers, so its loaded files stay until the process
// exits.
std::shared_ptr<GeoProvider> BuiltinGeoProvider() {
  static std::shared_ptr<GeoProvider> p = std::make_shared<DatProvider>();
  return p;
}

}  // namespace orv::core
