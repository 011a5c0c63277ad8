// The "xtls-rprx-vision" flow of VLESS: the first records of a connection are padded so that
// their sizes do not give the inner TLS handshake away, and once the inner TLS 1.3 session
// carries application data both sides stop encrypting it a second time and copy it straight
// onto the TCP socket under the outer TLS. Runs on the connection's executor; one reader and
// one writer at a time.
//
// A padded frame: [user id, first frame only] command(1) content length(2) padding length(2)
// content padding. Commands: 0 continue padding, 1 end padding (plain records follow), 2 go
// direct (raw TCP follows).
#pragma once

#include <array>

#include "core/net.h"
#include "core/transport/tls13/client.h"

namespace orv::core::vision {

inline constexpr const char* kFlow = "xtls-rprx-vision";
inline constexpr const char* kFlowUdp443 = "xtls-rprx-vision-udp443";
enum : uint8_t { kContinue = 0, kEnd = 1, kDirect = 2 };

// The request addons that name the flow (protobuf: field 1, a string).
std::vector<uint8_t> Addons(const std::string& flow);

// Frames content; the id goes first when first is set. Padding is random, longer for short
// handshake records.
void Pad(std::vector<uint8_t>& out, std::span<const uint8_t> content, uint8_t command,
         bool long_padding, const std::array<uint8_t, 16>* first_id);

// Splits padded bytes back into content. Feed returns false on a malformed frame.
class Unpadder {
 public:
  explicit Unpadder(const std::array<uint8_t, 16>& id) : id_(id) {}
  // Consumes what it can of in; appends content to out. *command is set to the command of
  // the last frame that finished (or stays 0xff); after End or Direct, the rest of in is
  // left unconsumed (*used tells how much was taken).
  bool Feed(std::span<const uint8_t> in, size_t* used, std::vector<uint8_t>& out, uint8_t* command);
  // False when the first bytes were not the id: the peer does not pad.
  bool padded() const { return padded_; }

 private:
  std::array<uint8_t, 16> id_;
  bool started_ = false, padded_ = true;
  std::vector<uint8_t> hdr_;
  size_t content_left_ = 0, padding_left_ = 0;
  uint8_t cmd_ = 0;
  bool in_frame_ = false;
};

// Watches the inner TLS: a client hello one way, a TLS 1.3 server hello the other.
struct InnerTls {
  bool client_hello = false;
  bool server_hello = false;
  bool tls13 = false;
  void SawOutgoing(std::span<const uint8_t> b);
  void SawIncoming(std::span<const uint8_t> b);
};

// The client side over an outer connection of our TLS client (plain TLS or REALITY); the
// VLESS request (with the flow's addons) has been written already.
StreamPtr NewClientStream(tls13::ConnPtr outer, const std::array<uint8_t, 16>& id);

}  // namespace orv::core::vision
