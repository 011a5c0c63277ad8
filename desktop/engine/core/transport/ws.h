// The WebSocket transport (RFC 6455, client side): binary frames, masked on the way out; ping
// is answered, close ends the stream. A stream's operations run on the connection's strand.
#pragma once

#include <cstdint>
#include <span>

#include "core/net.h"
#include "core/transport/transport.h"

namespace orv::core::ws {

struct FrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  uint64_t length = 0;
  size_t header_size = 0;
};

enum class FrameParse { kOk, kNeedMore, kBad };
// Parses one frame header as a client receives it (a masked server frame is refused).
FrameParse ParseFrameHeader(std::span<const uint8_t> in, FrameHeader* h);

// A frame header for a client frame of n payload bytes with the given mask.
size_t PutClientHeader(uint8_t* out, uint8_t opcode, uint64_t n, const uint8_t mask[4]);

// Upgrades s (already carrying TLS when configured) and returns the message stream.
asio::awaitable<Result<StreamPtr>> Client(StreamPtr s, const StreamConfig& c,
                                          const std::string& host);

// A stream of frames over s (after the handshake); exposed for tests.
StreamPtr NewFrameStream(StreamPtr s);

}  // namespace orv::core::ws
