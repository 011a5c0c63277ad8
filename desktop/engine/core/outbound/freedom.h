// The freedom outbound: connections and datagrams straight to their destination, or to the
// configured redirect.
#pragma once

#include "core/core.h"

namespace orv::core {

OutboundHandlerPtr NewFreedom(Instance* inst, const OutboundConfig& c);

}  // namespace orv::core
