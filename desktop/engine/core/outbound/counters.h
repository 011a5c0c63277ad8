// Streams that add what passes through them to the named traffic counters.
#pragma once

#include "core/core.h"

namespace orv::core {

// Bytes read from inner count as uplink, bytes written as downlink.
StreamPtr Counted(StreamPtr inner, std::vector<std::shared_ptr<Counter>> up,
                  std::vector<std::shared_ptr<Counter>> down);
PacketStreamPtr CountedPackets(PacketStreamPtr inner, std::vector<std::shared_ptr<Counter>> up,
                               std::vector<std::shared_ptr<Counter>> down);

}  // namespace orv::core
