#include "base/neterr.h"
#include "subs/subs.h"

namespace orv::subs {

httpc::DirectNet EngineNet() {
  httpc::DirectNet n;
  n.control = [](std::string_view network, std::string_view address, int fd) -> Status {
    // The connect limit is libcurl's; only the pre-connect treatment is taken from here.
    return xcore::Dialer(Duration(0)).Control(network, address, fd);
  };
  n.lookup = [](std::string_view host, Duration limit) -> Result<std::vector<std::string>> {
    xcore::ResolverPtr r = xcore::DefaultResolver();
    if (!r) return neterr::DNS("lookup failed: no resolver", false);
    return r->LookupIP(host, limit);
  };
  return n;
}

}  // namespace orv::subs
