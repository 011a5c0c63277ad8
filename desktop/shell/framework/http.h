// The page's HTTP client: fetch, send, read body and cancel, each limited to HTTPS URLs of
// the configured domains and their subdomains (the contract is in http.md).
// Main loop only. Requests in flight end harmlessly when the plugin goes away.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/framework.h"

namespace orv::fw {

// Whether url is an HTTPS URL of one of domains or of a subdomain of one. A domain entry
// "host:port" also demands that port; a plain one the default port. URLs carrying user
// information are refused.
bool http_in_scope(const std::vector<std::string>& domains, const std::string& url);

class HttpPlugin : public Plugin {
 public:
  static constexpr std::size_t kMaxBody = 64u << 20;
  explicit HttpPlugin(std::vector<std::string> domains);
  ~HttpPlugin() override;
  std::string name() const override { return "http"; }
  bool command(App&, Window&, const std::string& cmd, const Json& args, Reply& r) override;
  const std::vector<std::string>& domains() const { return domains_; }

  struct Core;

 private:
  std::vector<std::string> domains_;
  std::shared_ptr<Core> core_;
};

}  // namespace orv::fw
