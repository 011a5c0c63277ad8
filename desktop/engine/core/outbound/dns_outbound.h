// The dns outbound: answers the queries it carries with the instance's DNS client.
#pragma once

#include "core/core.h"

namespace orv::core {

OutboundHandlerPtr NewDnsOutbound(Instance* inst, const OutboundConfig& c);

}  // namespace orv::core
