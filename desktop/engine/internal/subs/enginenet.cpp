#include "subs/subs.h"

namespace orv::subs {

// Until the proxy-core wrapper's library is linked here, direct sockets get no treatment and
// names go through libcurl's resolver.
DirectNet EngineNet() { return DirectNet{}; }

}  // namespace orv::subs
