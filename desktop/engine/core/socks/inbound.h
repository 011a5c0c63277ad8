// The SOCKS5 inbound: no-auth and password, CONNECT and UDP ASSOCIATE.
#pragma once

#include "core/inbound/inbound.h"

namespace orv::core {

std::shared_ptr<Inbound> NewSocksInbound(Instance* inst, const InboundConfig& c);

}  // namespace orv::core
