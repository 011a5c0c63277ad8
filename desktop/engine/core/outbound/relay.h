// Moving a connection's bytes both ways between two streams, with splice(2) where both
// ends are plain sockets and pooled buffers elsewhere, under the policy's idle limits.
#pragma once

#include "core/core.h"

namespace orv::core {

// Copies both ways until both ends are done or the policy's timers end it.
asio::awaitable<void> Relay(StreamPtr client, StreamPtr server, LevelPolicy pol);

// Bytes the relays of this process moved with splice(2) (for tests and measurements).
uint64_t RelaySplicedBytes();

}  // namespace orv::core
