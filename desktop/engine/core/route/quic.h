// The server name of a QUIC connection, read from its client's Initial packets (QUIC versions
// 1 and 2): the packet protection is removed with the keys every observer can derive from
// the destination connection ID, and the TLS ClientHello is put together from the CRYPTO
// frames. A sniffer belongs to one flow and is used from one coroutine at a time.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/route/sniff.h"

namespace orv::core {

class QuicSniffer {
 public:
  // One datagram from the client. kFound sets protocol "quic" and the name (empty when the
  // hello has none); kNeedMore asks for the flow's next datagram; kNotThis for anything that
  // is not a client's Initial.
  SniffStatus Feed(std::span<const uint8_t> datagram, Sniffed* out);

 private:
  std::vector<uint8_t> dcid_;
  uint32_t version_ = 0;
  std::map<uint64_t, std::vector<uint8_t>> crypto_;  // CRYPTO frame data by offset
  int packets_ = 0;
};

// One datagram alone.
SniffStatus SniffQuic(std::span<const uint8_t> datagram, Sniffed* out);

// The header and payload protection keys of a client's Initial packets; exposed for tests.
struct QuicInitialKeys {
  uint8_t key[16], iv[12], hp[16];
};
bool DeriveClientInitialKeys(uint32_t version, std::span<const uint8_t> dcid, QuicInitialKeys* k);

}  // namespace orv::core
