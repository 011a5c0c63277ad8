// The TUN stack's packet parser, rewriter and reassembler on arbitrary bytes from the device.
#include <cstdint>
#include <vector>

#include "core/tun/packet.h"

using namespace orv::core::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Reassembler* r = new Reassembler;
  std::vector<uint8_t> pkt(data, data + size);
  Parsed p;
  ParseStatus st = Parse(pkt, &p);
  if (st == ParseStatus::kFragment) {
    auto whole = r->Add(pkt, p, Reassembler::Clock::now());
    if (whole) {
      Parsed q;
      if (Parse(*whole, &q) == ParseStatus::kOk)
        Rewrite(std::span<uint8_t>(*whole), q, q.dst, q.dport, q.src, q.sport);
    }
    if (r->pending() > Reassembler::kMaxPending) __builtin_trap();
  } else if (st == ParseStatus::kOk) {
    if (p.ip_len > pkt.size() || p.payload_off + p.payload_len > p.ip_len) __builtin_trap();
    Rewrite(pkt, p, p.dst, p.dport, p.src, p.sport);
    if (p.proto == kProtoTcp) {
      uint8_t rst[80];
      BuildTcpReset(rst, pkt, p);
    }
  }
  return 0;
}
