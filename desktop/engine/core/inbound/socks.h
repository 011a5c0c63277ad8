// The SOCKS5 inbound and the SOCKS5 client outbound.
#pragma once

#include "core/inbound/inbound.h"

namespace orv::core {

std::shared_ptr<Inbound> NewSocksInbound(Instance* inst, const InboundConfig& c);
OutboundHandlerPtr NewSocksOutbound(Instance* inst, const OutboundConfig& c);

}  // namespace orv::core
