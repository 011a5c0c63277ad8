// The TUN stack's packet parser, rewriter and reassembler on arbitrary bytes from the device;
// an input whose first byte is odd starts with a virtio-net header, as on a device with
// offloads, and its packet is rewritten the way that header asks for.
#include <cstdint>
#include <vector>

#include "core/tun/packet.h"

using namespace orv::core::tun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Reassembler* r = new Reassembler;
  VnetHeader h;
  bool vnet = size > kVnetHeaderSize && (data[0] & 1);
  if (vnet) {
    h = VnetHeader::Load(data);
    data += kVnetHeaderSize;
    size -= kVnetHeaderSize;
  }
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
    if (vnet && !VnetFits(h, p)) return 0;
    bool partial = vnet && (h.flags & kVnetNeedsCsum);
    Rewrite(pkt, p, p.dst, p.dport, p.src, p.sport, partial);
    if (partial)
      CompleteChecksum(std::span<uint8_t>(pkt).first(p.ip_len), h.csum_start, h.csum_offset);
    if (p.proto == kProtoTcp) {
      uint8_t rst[80];
      BuildTcpReset(rst, pkt, p);
    }
  }
  return 0;
}
