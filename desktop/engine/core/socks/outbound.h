// The SOCKS5 client outbound: CONNECT and UDP ASSOCIATE through a SOCKS5 server.
#pragma once

#include "core/core.h"

namespace orv::core {

OutboundHandlerPtr NewSocksOutbound(Instance* inst, const OutboundConfig& c);

}  // namespace orv::core
