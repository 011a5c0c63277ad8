/*
 * Low-level packet work for the TUN path. Parse reads IPv4 or IPv6 with TCP or UDP into Parsed,
 * which Rewrite, BuildTcpReset, VnetFits and Reassembler rely on. Checksums are built from
 * SumBytes and Fold, and CsumDelta patches an existing checksum when addresses or ports change.
 * Packet fields are big-endian throughout, through Load16, Load32, Store16 and Store32.
 */
#include "core/tun/packet.h"

#include <algorithm>
#include <cstring>

namespace orv::core::tun {

namespace {

inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// RFC 1624: HC' = ~(~HC + ~m + m') over every changed 16-bit word.
struct CsumDelta {
  uint32_t sum = 0;
  void Change(const uint8_t* old, const uint8_t* now, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) {
      sum += uint16_t(~Load16(old + i));
      sum += Load16(now + i);
    }
  }
  // Example: checksum 0x1234, one word going from 0x0001 to 0x0002: sum = 0xfffe + 0x0002 =
  // 0x10000; ~0x1234 + sum = 0x1edcb, which folds to 0xedcc and is written as 0x1233.
  void Apply(uint8_t* field) const {
    uint32_t s = uint16_t(~Load16(field)) + sum;
    Store16(field, uint16_t(~Fold(s)));
  }
  // For a field that holds a sum rather than its complement (a partial checksum).
  void ApplyPlain(uint8_t* field) const { Store16(field, Fold(Load16(field) + sum)); }
};

// h needs 20 bytes for IPv4 or 40 for IPv6. IPv4 gets no options, id 0 and TTL 64, and its
// checksum is summed while the field is still zero from memset. IPv6 has no header checksum.
void WriteIpHeader(uint8_t* h, const IpAddr& src, const IpAddr& dst, uint8_t proto, size_t l4_len) {
  if (src.family == 4) {
    std::memset(h, 0, 20);
    h[0] = 0x45;
    Store16(h + 2, uint16_t(20 + l4_len));
    Store16(h + 6, 0x4000);  // DF: our answers are never fragmented on the way in
    h[8] = 64;
    h[9] = proto;
    std::memcpy(h + 12, src.b.data(), 4);
    std::memcpy(h + 16, dst.b.data(), 4);
    Store16(h + 10, uint16_t(~Fold(SumBytes(h, 20))));
  } else {
    std::memset(h, 0, 40);
    h[0] = 0x60;
    Store16(h + 4, uint16_t(l4_len));
    h[6] = proto;
    h[7] = 64;
    std::memcpy(h + 8, src.b.data(), 16);
    std::memcpy(h + 24, dst.b.data(), 16);
  }
}

// The length is added as two 16-bit halves, so IPv6 lengths above 65535 still sum correctly. The
// result is left unfolded.
uint32_t PseudoSum(const IpAddr& src, const IpAddr& dst, uint8_t proto, size_t l4_len) {
  uint32_t s = SumBytes(src.b.data(), src.size());
  s = SumBytes(dst.b.data(), dst.size(), s);
  s += proto;
  s += uint32_t(l4_len >> 16) + uint32_t(l4_len & 0xffff);
  return s;
}

}  // namespace

IpAddr IpAddr::FromAsio(const boost::asio::ip::address& a) {
  IpAddr r;
  if (a.is_v4()) {
    r.family = 4;
    auto b = a.to_v4().to_bytes();
    std::memcpy(r.b.data(), b.data(), 4);
  } else {
    r.family = 6;
    auto b = a.to_v6().to_bytes();
    std::memcpy(r.b.data(), b.data(), 16);
  }
  return r;
}

boost::asio::ip::address IpAddr::ToAsio() const {
  if (family == 4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), this->b.data(), 4);
    return boost::asio::ip::address_v4(b);
  }
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), this->b.data(), 16);
  return boost::asio::ip::address_v6(b);
}

// Pads an odd last byte as the high half: bytes 01 02 03 give 0x0102 + 0x0300 = 0x0402. The folds
// bring the result to at most 0xffff, so it can seed a further call.
uint32_t SumBytes(const uint8_t* p, size_t n, uint32_t sum) {
  uint64_t s = sum;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s += Load16(p + i);
    s += Load16(p + i + 2);
    s += Load16(p + i + 4);
    s += Load16(p + i + 6);
  }
  for (; i + 1 < n; i += 2) s += Load16(p + i);
  if (i < n) s += uint32_t(p[i]) << 8;
  while (s >> 32) s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return uint32_t(s);
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

// ip_len comes from the header, not n, so bytes past the datagram are ignored. Example: IHL 5,
// total 60 and a TCP data offset of 5 give l4_off 20, payload_off 40 and payload_len 20.
ParseStatus Parse(std::span<const uint8_t> pkt, Parsed* out) {
  *out = Parsed{};
  const uint8_t* d = pkt.data();
  size_t n = pkt.size();
  if (n < 1) return ParseStatus::kBad;
  size_t off = 0;
  uint8_t proto = 0;
  int version = d[0] >> 4;
  if (version == 4) {
    if (n < 20) return ParseStatus::kBad;
    size_t ihl = size_t(d[0] & 0x0f) * 4;
    size_t total = Load16(d + 2);
    if (ihl < 20 || total < ihl || total > n) return ParseStatus::kBad;
    out->version = 4;
    out->ip_len = total;
    out->src.family = out->dst.family = 4;
    std::memcpy(out->src.b.data(), d + 12, 4);
    std::memcpy(out->dst.b.data(), d + 16, 4);
    proto = d[9];
    out->proto = proto;
    off = ihl;
    out->l4_off = off;
    uint16_t frag = Load16(d + 6);
    out->frag_id = Load16(d + 4);
    out->frag_off = size_t(frag & 0x1fff) * 8;
    out->more_fragments = (frag & 0x2000) != 0;
    // A fragment returns with addresses, protocol and fragment fields set but without ports.
    if (out->more_fragments || out->frag_off != 0) return ParseStatus::kFragment;
  } else if (version == 6) {
    if (n < 40) return ParseStatus::kBad;
    size_t plen = Load16(d + 4);
    if (plen == 0 || 40 + plen > n) return ParseStatus::kBad;  // no jumbograms on a TUN
    out->version = 6;
    out->ip_len = 40 + plen;
    out->src.family = out->dst.family = 6;
    std::memcpy(out->src.b.data(), d + 8, 16);
    std::memcpy(out->dst.b.data(), d + 24, 16);
    proto = d[6];
    off = 40;
    // Hop-by-hop, routing and destination options may stand before the transport header.
    for (int i = 0; i < 8 && (proto == 0 || proto == 43 || proto == 60); ++i) {
      if (off + 8 > out->ip_len) return ParseStatus::kBad;
      uint8_t next = d[off];
      off += (size_t(d[off + 1]) + 1) * 8;
      proto = next;
    }
    if (off > out->ip_len) return ParseStatus::kBad;
    out->proto = proto;
    out->l4_off = off;
    if (proto == 0 || proto == 43 || proto == 60 || proto == 44) return ParseStatus::kUnsupported;
  } else {
    return ParseStatus::kBad;
  }
  size_t l4_len = out->ip_len - off;
  const uint8_t* l4 = d + off;
  if (proto == kProtoTcp) {
    if (l4_len < 20) return ParseStatus::kBad;
    size_t doff = size_t(l4[12] >> 4) * 4;
    if (doff < 20 || doff > l4_len) return ParseStatus::kBad;
    out->sport = Load16(l4);
    out->dport = Load16(l4 + 2);
    out->tcp_flags = l4[13];
    out->payload_off = off + doff;
    out->payload_len = l4_len - doff;
    return ParseStatus::kOk;
  }
  if (proto == kProtoUdp) {
    if (l4_len < 8) return ParseStatus::kBad;
    size_t ulen = Load16(l4 + 4);
    if (ulen < 8 || ulen > l4_len) return ParseStatus::kBad;
    out->sport = Load16(l4);
    out->dport = Load16(l4 + 2);
    out->payload_off = off + 8;
    out->payload_len = ulen - 8;
    return ParseStatus::kOk;
  }
  return ParseStatus::kUnsupported;
}

VnetHeader VnetHeader::Load(const uint8_t* p) {
  VnetHeader h;
  h.flags = p[0];
  h.gso_type = p[1];
  std::memcpy(&h.hdr_len, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.csum_start, p + 6, 2);
  std::memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

void VnetHeader::Store(uint8_t* p) const {
  p[0] = flags;
  p[1] = gso_type;
  std::memcpy(p + 2, &hdr_len, 2);
  std::memcpy(p + 4, &gso_size, 2);
  std::memcpy(p + 6, &csum_start, 2);
  std::memcpy(p + 8, &csum_offset, 2);
}

// A NEEDS_CSUM header must point at this packet's transport header and at its TCP (16) or UDP (6)
// checksum field. Segmentation types also need partial checksumming, the matching protocol (and IP
// version for TCP) and a nonzero size.
bool VnetFits(const VnetHeader& h, const Parsed& p) {
  bool partial = (h.flags & kVnetNeedsCsum) != 0;
  if (partial && (h.csum_start != p.l4_off || h.csum_offset != (p.proto == kProtoTcp ? 16 : 6)))
    return false;
  switch (h.gso()) {
    case kGsoNone:
      return true;
    case kGsoTcpV4:
      return partial && p.proto == kProtoTcp && p.version == 4 && h.gso_size > 0;
    case kGsoTcpV6:
      return partial && p.proto == kProtoTcp && p.version == 6 && h.gso_size > 0;
    case kGsoUdpL4:
      return partial && p.proto == kProtoUdp && h.gso_size > 0;
    default:
      return false;
  }
}

// The field must already hold the pseudo-header sum; everything from start to the end of pkt is
// summed and its complement is stored. Subtracting start first keeps the bounds test from
// wrapping.
bool CompleteChecksum(std::span<uint8_t> pkt, size_t start, size_t offset) {
  if (start > pkt.size() || offset + 2 > pkt.size() - start) return false;
  uint16_t c = uint16_t(~Fold(SumBytes(pkt.data() + start, pkt.size() - start)));
  Store16(pkt.data() + start + offset, c);
  return true;
}

// src and dst must match p's family. addr serves the IPv4 header checksum; l4d adds the ports for
// the transport checksum. A partial field holds a plain pseudo-header sum without ports, so it
// gets only addr.
void Rewrite(std::span<uint8_t> pkt, const Parsed& p, const IpAddr& src, uint16_t sport,
             const IpAddr& dst, uint16_t dport, bool partial) {
  uint8_t* d = pkt.data();
  uint8_t* l4 = d + p.l4_off;
  size_t alen = p.src.size();
  uint8_t* src_at = d + (p.version == 4 ? 12 : 8);
  uint8_t* dst_at = d + (p.version == 4 ? 16 : 24);
  uint8_t ports_old[4], ports_new[4];
  std::memcpy(ports_old, l4, 4);
  Store16(ports_new, sport);
  Store16(ports_new + 2, dport);

  CsumDelta addr;
  addr.Change(src_at, src.b.data(), alen);
  addr.Change(dst_at, dst.b.data(), alen);
  CsumDelta l4d = addr;
  l4d.Change(ports_old, ports_new, 4);

  uint8_t* csum = l4 + (p.proto == kProtoTcp ? 16 : 6);
  if (partial) {
    addr.ApplyPlain(csum);
    if (p.version == 4) addr.Apply(d + 10);
    std::memcpy(src_at, src.b.data(), alen);
    std::memcpy(dst_at, dst.b.data(), alen);
    std::memcpy(l4, ports_new, 4);
    return;
  }
  // A zero IPv4 UDP checksum means none was sent, so it stays zero. A computed zero is stored as
  // 0xffff.
  bool udp_no_sum = p.proto == kProtoUdp && p.version == 4 && Load16(csum) == 0;
  if (!udp_no_sum) {
    l4d.Apply(csum);
    if (p.proto == kProtoUdp && Load16(csum) == 0) Store16(csum, 0xffff);
  }
  if (p.version == 4) addr.Apply(d + 10);
  std::memcpy(src_at, src.b.data(), alen);
  std::memcpy(dst_at, dst.b.data(), alen);
  std::memcpy(l4, ports_new, 4);
}

// Returns the header length, or 0 when the lengths would overflow 16 bits. Example: IPv4 with 1000
// payload bytes gives ulen 1008 and returns 28.
size_t BuildUdpHeader(uint8_t* hdr, const IpAddr& src, uint16_t sport, const IpAddr& dst,
                      uint16_t dport, std::span<const uint8_t> payload) {
  size_t ulen = 8 + payload.size();
  size_t iplen = src.family == 4 ? 20 : 40;
  if (ulen + (src.family == 4 ? iplen : 0) > 65535) return 0;
  WriteIpHeader(hdr, src, dst, kProtoUdp, ulen);
  uint8_t* u = hdr + iplen;
  Store16(u, sport);
  Store16(u + 2, dport);
  Store16(u + 4, uint16_t(ulen));
  Store16(u + 6, 0);
  uint32_t s = PseudoSum(src, dst, kProtoUdp, ulen);
  s = SumBytes(u, 8, s);
  s = SumBytes(payload.data(), payload.size(), s);
  uint16_t c = uint16_t(~Fold(s));
  Store16(u + 6, c == 0 ? 0xffff : c);
  return iplen + 8;
}

// Swaps addresses and ports. With ACK set, seq takes their ack and only RST is sent. Otherwise
// RST|ACK acknowledges all they sent: a SYN with seq 1000 and no payload gets ack 1001.
size_t BuildTcpReset(uint8_t* out, std::span<const uint8_t> pkt, const Parsed& p) {
  const uint8_t* seg = pkt.data() + p.l4_off;
  size_t iplen = p.version == 4 ? 20 : 40;
  WriteIpHeader(out, p.dst, p.src, kProtoTcp, 20);
  uint8_t* t = out + iplen;
  std::memset(t, 0, 20);
  Store16(t, p.dport);
  Store16(t + 2, p.sport);
  if (p.tcp_flags & kTcpAck) {
    std::memcpy(t + 4, seg + 8, 4);  // seq = their ack
    t[13] = kTcpRst;
  } else {
    uint32_t len = uint32_t(p.payload_len) + ((p.tcp_flags & kTcpSyn) ? 1 : 0) +
                   ((p.tcp_flags & kTcpFin) ? 1 : 0);
    Store32(t + 8, Load32(seg + 4) + len);
    t[13] = kTcpRst | kTcpAck;
  }
  t[12] = 5 << 4;
  uint32_t s = PseudoSum(p.dst, p.src, kProtoTcp, 20);
  s = SumBytes(t, 20, s);
  Store16(t + 16, uint16_t(~Fold(s)));
  return iplen + 20;
}

// Handles IPv4 only. When kMaxPending datagrams are already pending, the earliest started is
// evicted.
std::optional<std::vector<uint8_t>> Reassembler::Add(std::span<const uint8_t> pkt, const Parsed& p,
                                                     Clock::time_point now) {
  if (p.version != 4) return std::nullopt;
  Key k{p.src, p.dst, p.proto, p.frag_id};
  auto it = pending_.find(k);
  if (it == pending_.end()) {
    if (pending_.size() >= kMaxPending) {
      auto oldest = pending_.begin();
      for (auto i = pending_.begin(); i != pending_.end(); ++i)
        if (i->second.started < oldest->second.started) oldest = i;
      pending_.erase(oldest);
    }
    it = pending_.emplace(k, Pending{}).first;
    it->second.started = now;
  }
  Pending& pd = it->second;
  size_t ihl = p.l4_off;
  size_t off = p.frag_off;
  size_t len = p.ip_len - ihl;
  size_t end = off + len;
  auto drop = [&] {
    pending_.erase(it);
    return std::nullopt;
  };
  // Any fragment with more to follow must carry a nonzero multiple of 8 bytes, and the whole must
  // fit 65535.
  if ((p.more_fragments && (len == 0 || len % 8 != 0)) || ihl + end > 65535) return drop();
  // Overlaps (duplicates included) drop the datagram.
  auto next = pd.ranges.lower_bound(off);
  // ranges maps start to end. Example: with [0,1480) held, a fragment at 1400 overlaps the range
  // before it and drops the datagram.
  if (next != pd.ranges.end() && next->first < end) return drop();
  if (next != pd.ranges.begin() && std::prev(next)->second > off) return drop();
  if (!p.more_fragments) {
    if (pd.have_last) return drop();
    if (!pd.ranges.empty() && pd.ranges.rbegin()->second > end) return drop();
    pd.have_last = true;
    pd.total = end;
  } else if (pd.have_last && end > pd.total) {
    return drop();
  }
  if (off == 0) pd.header.assign(pkt.begin(), pkt.begin() + long(ihl));
  if (pd.data.size() < end) pd.data.resize(end);
  if (len > 0) std::memcpy(pd.data.data() + off, pkt.data() + ihl, len);
  pd.ranges.emplace(off, end);

  if (!pd.have_last || pd.header.empty()) return std::nullopt;
  // Ranges must chain from 0 without gaps: [0,1480) and [1480,2000) with total 2000 give 20 + 2000
  // bytes.
  size_t cursor = 0;
  for (const auto& [s, e] : pd.ranges) {
    if (s != cursor) return std::nullopt;
    cursor = e;
  }
  if (cursor != pd.total) return std::nullopt;
  std::vector<uint8_t> whole;
  whole.reserve(pd.header.size() + pd.total);
  whole.insert(whole.end(), pd.header.begin(), pd.header.end());
  whole.insert(whole.end(), pd.data.begin(), pd.data.begin() + long(pd.total));
  // Header gets the new length, flags cleared but DF, and a checksum over the header.
  Store16(whole.data() + 2, uint16_t(whole.size()));
  Store16(whole.data() + 6, Load16(whole.data() + 6) & 0x4000);
  Store16(whole.data() + 10, 0);
  Store16(whole.data() + 10, uint16_t(~Fold(SumBytes(whole.data(), pd.header.size()))));
  pending_.erase(it);
  return whole;
}

// Age counts from the first fragment, so slow datagrams drop even while fragments still come.
void Reassembler::Expire(Clock::time_point now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.started >= kTimeout)
      it = pending_.erase(it);
    else
      ++it;
  }
}

}  // namespace orv::core::tun
