// The blackhole outbound: drops what it is given, optionally answering HTTP with a 403.
#pragma once

#include "core/core.h"

namespace orv::core {

OutboundHandlerPtr NewBlackhole(const OutboundConfig& c);

}  // namespace orv::core
