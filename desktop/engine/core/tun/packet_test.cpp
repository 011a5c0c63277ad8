// Packet parsing, rewriting and reassembly of the TUN stack, on hand-made packets.
#include "core/tun/packet.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orv::core::tun {
namespace {

IpAddr A(const char* s) { return IpAddr::FromAsio(boost::asio::ip::make_address(s)); }

// A full TCP or UDP packet with valid checksums.
std::vector<uint8_t> Make(uint8_t proto, const IpAddr& src, uint16_t sport, const IpAddr& dst,
                          uint16_t dport, std::string_view payload, uint8_t flags = kTcpSyn) {
  // Copies the payload into bytes, because BuildUdpHeader and the TCP path both take a byte span.
  std::vector<uint8_t> pl(payload.begin(), payload.end());
  // UDP packets come from the library's own builder, so UDP tests rely on BuildUdpHeader for a
  // valid IP header and checksum. Only TCP is assembled by hand below.
  if (proto == kProtoUdp) {
    // 64 bytes leaves room beyond the 48 that BuildUdpHeader may write for an IPv6 datagram.
    uint8_t hdr[64];
    size_t n = BuildUdpHeader(hdr, src, sport, dst, dport, pl);
    std::vector<uint8_t> out(hdr, hdr + n);
    out.insert(out.end(), pl.begin(), pl.end());
    return out;
  }
  // The fixed IPv4 header is 20 bytes and the IPv6 one is 40. The TCP header below is always 20
  // bytes with no options.
  size_t iplen = src.family == 4 ? 20 : 40;
  // The vector is zero-filled, so every header field not set below stays 0, including both
  // checksum fields while they are summed.
  std::vector<uint8_t> out(iplen + 20 + pl.size());
  uint8_t* h = out.data();
  if (src.family == 4) {
    // Version 4 and a header length of 5 words, which is 20 bytes, with no options.
    h[0] = 0x45;
    // The total length is big-endian and covers the whole packet. For "hello" it is 20 + 20 + 5 =
    // 45.
    h[2] = uint8_t(out.size() >> 8);
    h[3] = uint8_t(out.size());
    h[8] = 64;
    h[9] = kProtoTcp;
    std::memcpy(h + 12, src.b.data(), 4);
    std::memcpy(h + 16, dst.b.data(), 4);
    // Sums the header while bytes 10 and 11 are still zero and stores the inverted fold. A later
    // sum over all 20 bytes then folds to 0xffff.
    uint16_t c = uint16_t(~Fold(SumBytes(h, 20)));
    h[10] = uint8_t(c >> 8);
    h[11] = uint8_t(c);
  } else {
    // Version 6 with traffic class and flow label left zero.
    h[0] = 0x60;
    // The IPv6 payload length leaves out the 40-byte fixed header, so it is only TCP header plus
    // data.
    h[4] = uint8_t((20 + pl.size()) >> 8);
    h[5] = uint8_t(20 + pl.size());
    // Next header is TCP and the hop limit is 64.
    h[6] = kProtoTcp;
    h[7] = 64;
    std::memcpy(h + 8, src.b.data(), 16);
    std::memcpy(h + 24, dst.b.data(), 16);
  }
  uint8_t* t = h + iplen;
  t[0] = uint8_t(sport >> 8);
  t[1] = uint8_t(sport);
  t[2] = uint8_t(dport >> 8);
  t[3] = uint8_t(dport);
  // Bytes 4 to 7 give the sequence number 0x12000034. The acknowledgement number in bytes 8 to 11
  // stays zero.
  t[4] = 0x12;
  t[7] = 0x34;  // seq
  // Data offset 5 words (20 bytes) in the high nibble.
  t[12] = 5 << 4;
  t[13] = flags;
  // Only the high byte of the window is set, which makes the window 0xff00.
  t[14] = 0xff;
  if (!pl.empty()) std::memcpy(t + 20, pl.data(), pl.size());
  size_t l4 = 20 + pl.size();
  // Pseudo-header: both addresses (4 or 16 bytes each), then protocol and TCP length added as
  // numbers. This sums the same for both families as long as the length stays below 65,536.
  uint32_t s = SumBytes(src.b.data(), src.size());
  s = SumBytes(dst.b.data(), dst.size(), s);
  s += kProtoTcp + uint32_t(l4);
  s = SumBytes(t, l4, s);
  // Bytes 16 and 17 are still zero during the sum, so storing the inverted fold there makes the
  // whole segment verify.
  uint16_t c = uint16_t(~Fold(s));
  t[16] = uint8_t(c >> 8);
  t[17] = uint8_t(c);
  return out;
}

// True when every checksum of a parsed packet verifies.
bool ChecksumsValid(const std::vector<uint8_t>& pkt) {
  // A correct checksum makes the folded sum of its covered bytes, checksum field included, equal
  // 0xffff. Any parse other than kOk counts as invalid.
  Parsed p;
  if (Parse(pkt, &p) != ParseStatus::kOk) return false;
  // For IPv4, l4_off is where the IP header ends, so this sums exactly the IP header and its
  // checksum.
  if (p.version == 4 && Fold(SumBytes(pkt.data(), p.l4_off)) != 0xffff) return false;
  // The transport length comes from ip_len, so bytes past the IP length never enter the sum.
  size_t l4 = p.ip_len - p.l4_off;
  uint32_t s = SumBytes(p.src.b.data(), p.src.size());
  s = SumBytes(p.dst.b.data(), p.dst.size(), s);
  // Uses the parsed protocol, which for IPv6 is the one after any extension headers, matching what
  // the pseudo-header needs.
  s += p.proto + uint32_t(l4);
  s = SumBytes(pkt.data() + p.l4_off, l4, s);
  return Fold(s) == 0xffff;
}

TEST(TunPacket, ParsesTcpAndUdpOfBothFamilies) {
  struct Case {
    const char* name;
    uint8_t proto;
    const char *src, *dst;
  } cases[] = {
      {"tcp4", kProtoTcp, "198.18.0.1", "203.0.113.7"},
      {"udp4", kProtoUdp, "198.18.0.1", "203.0.113.7"},
      {"tcp6", kProtoTcp, "fd00:6f72:7661::1", "2001:db8::7"},
      {"udp6", kProtoUdp, "fd00:6f72:7661::1", "2001:db8::7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkt = Make(c.proto, A(c.src), 40000, A(c.dst), 443, "hello");
    // Adds one byte past the IP length; ip_len must still equal the built size, as checked below.
    pkt.push_back(0xee);  // trailing bytes past the IP length are ignored
    Parsed p;
    ASSERT_EQ(Parse(pkt, &p), ParseStatus::kOk);
    EXPECT_EQ(p.proto, c.proto);
    EXPECT_EQ(p.src, A(c.src));
    EXPECT_EQ(p.dst, A(c.dst));
    EXPECT_EQ(p.sport, 40000);
    EXPECT_EQ(p.dport, 443);
    EXPECT_EQ(p.ip_len, pkt.size() - 1);
    ASSERT_EQ(p.payload_len, 5u);
    EXPECT_EQ(std::memcmp(pkt.data() + p.payload_off, "hello", 5), 0);
  }
}

TEST(TunPacket, RefusesBrokenHeaders) {
  // With an empty payload tcp4 is 40 bytes. udp6 is 40 + 8 + 1 = 49.
  auto tcp4 = Make(kProtoTcp, A("10.0.0.1"), 1, A("10.0.0.2"), 2, "");
  auto udp6 = Make(kProtoUdp, A("2001:db8::1"), 1, A("2001:db8::2"), 2, "x");
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    ParseStatus want;
  };
  std::vector<Case> cases;
  cases.push_back({"Empty", {}, ParseStatus::kBad});
  // Version nibble 5 is neither 4 nor 6.
  cases.push_back({"Version5", {0x50, 0, 0, 20}, ParseStatus::kBad});
  {
    auto p = tcp4;
    // Cuts the packet to 30 bytes, below the total length of 40 in its header.
    p.resize(30);
    cases.push_back({"TruncatedBelowTotalLength", p, ParseStatus::kBad});
  }
  {
    auto p = tcp4;
    // A header length of 4 words, 16 bytes, is below the 20-byte minimum.
    p[0] = 0x44;
    cases.push_back({"HeaderLengthTooShort", p, ParseStatus::kBad});
  }
  {
    auto p = tcp4;
    // Byte 32 holds the TCP data offset. 0xf0 means 15 words, 60 bytes, but only 20 segment bytes
    // exist.
    p[20 + 12] = 0xf0;  // data offset 60 in a 20-byte segment
    cases.push_back({"TcpDataOffsetPastEnd", p, ParseStatus::kBad});
  }
  {
    auto p = udp6;
    // Byte 44 is the high byte of the UDP length, which now claims far more than the 9 UDP bytes
    // present.
    p[40 + 4] = 0xff;
    cases.push_back({"UdpLengthPastEnd", p, ParseStatus::kBad});
  }
  {
    auto p = udp6;
    // An IPv6 payload length of zero is the jumbogram form, which Parse rejects as kBad.
    p[4] = p[5] = 0;
    cases.push_back({"Ipv6Jumbogram", p, ParseStatus::kBad});
  }
  {
    auto p = tcp4;
    // Protocol 1 is neither TCP nor UDP, so the result is kUnsupported, not kBad.
    p[9] = 1;  // ICMP
    cases.push_back({"Icmp", p, ParseStatus::kUnsupported});
  }
  {
    auto p = udp6;
    p[6] = 44;  // a fragment header
    cases.push_back({"Ipv6Fragment", p, ParseStatus::kUnsupported});
  }
  {
    auto p = tcp4;
    // Byte 6 set to 0x20 raises more-fragments at offset 0. This alone makes Parse return
    // kFragment.
    p[6] = 0x20;  // more fragments
    cases.push_back({"Ipv4Fragment", p, ParseStatus::kFragment});
  }
  for (const Case& c : cases) {
    Parsed p;
    EXPECT_EQ(Parse(c.pkt, &p), c.want) << c.name;
  }
}

TEST(TunPacket, Ipv6ExtensionHeadersAreSkipped) {
  auto base = Make(kProtoUdp, A("2001:db8::1"), 5000, A("2001:db8::2"), 53, "q");
  // Insert an 8-byte hop-by-hop header in front of UDP.
  std::vector<uint8_t> pkt(base.begin(), base.begin() + 40);
  // Next header UDP, extension length 0 (8 bytes in all), then a PadN option of type 1 with 4 zero
  // bytes filling the rest.
  uint8_t hbh[8] = {kProtoUdp, 0, 1, 4, 0, 0, 0, 0};
  pkt.insert(pkt.end(), hbh, hbh + 8);
  pkt.insert(pkt.end(), base.begin() + 40, base.end());
  // The fixed header's next header becomes 0, hop-by-hop, which chains to UDP through the inserted
  // header.
  pkt[6] = 0;
  // The payload length grows by 8: 8 + 8 + 1 = 17. The UDP checksum is untouched because this test
  // does not check it.
  size_t plen = pkt.size() - 40;
  pkt[4] = uint8_t(plen >> 8);
  pkt[5] = uint8_t(plen);
  Parsed p;
  ASSERT_EQ(Parse(pkt, &p), ParseStatus::kOk);
  EXPECT_EQ(p.proto, kProtoUdp);
  // The UDP header starts after the 40 fixed bytes plus the 8-byte extension.
  EXPECT_EQ(p.l4_off, 48u);
  EXPECT_EQ(p.dport, 53);
}

TEST(TunPacket, RewriteKeepsChecksumsValid) {
  struct Case {
    const char* name;
    uint8_t proto;
    const char *src, *dst, *nsrc, *ndst;
  } cases[] = {
      {"tcp4", kProtoTcp, "198.18.0.1", "203.0.113.7", "198.18.0.2", "198.18.0.1"},
      {"udp4", kProtoUdp, "192.0.2.10", "198.51.100.1", "203.0.113.200", "192.0.2.255"},
      {"tcp6", kProtoTcp, "fd00:6f72:7661::1", "2001:db8::7", "fd00:6f72:7661::2",
       "fd00:6f72:7661::1"},
      {"udp6", kProtoUdp, "2001:db8::1", "2001:db8:ffff::1", "2001:db8::2", "2001:db8::3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An odd payload length exercises the padding byte of the sum.
    auto pkt = Make(c.proto, A(c.src), 40001, A(c.dst), 443, "odd payload", kTcpSyn | kTcpAck);
    ASSERT_TRUE(ChecksumsValid(pkt));
    Parsed p;
    ASSERT_EQ(Parse(pkt, &p), ParseStatus::kOk);
    // Port 65535 checks that the incremental update handles the top of the range.
    Rewrite(pkt, p, A(c.nsrc), 10000, A(c.ndst), 65535);
    EXPECT_TRUE(ChecksumsValid(pkt));
    Parsed q;
    ASSERT_EQ(Parse(pkt, &q), ParseStatus::kOk);
    EXPECT_EQ(q.src, A(c.nsrc));
    EXPECT_EQ(q.dst, A(c.ndst));
    EXPECT_EQ(q.sport, 10000);
    EXPECT_EQ(q.dport, 65535);
    // And back again gives the original bytes.
    auto again = pkt;
    // Rewriting back with q must give byte-for-byte the packet Make builds, checksum fields
    // included, for these inputs.
    Rewrite(again, q, A(c.src), 40001, A(c.dst), 443);
    EXPECT_EQ(again,
              Make(c.proto, A(c.src), 40001, A(c.dst), 443, "odd payload", kTcpSyn | kTcpAck));
  }
}

// A packet as a device with offloads hands it over: the transport checksum field holds the
// pseudo-header sum only (not inverted), as the kernel leaves it for CHECKSUM_PARTIAL.
std::vector<uint8_t> MakePartial(std::vector<uint8_t> pkt, size_t* csum_off) {
  Parsed p;
  EXPECT_EQ(Parse(pkt, &p), ParseStatus::kOk);
  size_t l4 = p.ip_len - p.l4_off;
  uint32_t s = SumBytes(p.src.b.data(), p.src.size());
  s = SumBytes(p.dst.b.data(), p.dst.size(), s);
  s += p.proto + uint32_t(l4);
  // The fold is kept uninverted, as a partial checksum field holds it.
  uint16_t v = Fold(s);
  *csum_off = p.proto == kProtoTcp ? 16 : 6;
  // Stores the sum big-endian in the TCP field at offset 16 or the UDP field at offset 6.
  pkt[p.l4_off + *csum_off] = uint8_t(v >> 8);
  pkt[p.l4_off + *csum_off + 1] = uint8_t(v);
  return pkt;
}

TEST(TunPacket, PartialChecksumRewriteFinishesLikeAFullOne) {
  struct Case {
    const char* name;
    uint8_t proto;
    const char *src, *dst, *to_src, *to_dst;
    size_t payload;  // a super-packet's worth of data or one byte (an odd length)
  } cases[] = {
      {"tcp4", kProtoTcp, "198.18.0.1", "203.0.113.7", "198.18.0.2", "198.18.0.1", 1400},
      {"tcp4odd", kProtoTcp, "198.18.0.1", "203.0.113.7", "198.18.0.2", "198.18.0.1", 1},
      {"tcp4super", kProtoTcp, "10.1.2.3", "192.0.2.200", "198.18.0.2", "198.18.0.1", 60000},
      {"udp4", kProtoUdp, "198.18.0.1", "203.0.113.7", "198.18.0.2", "198.18.0.1", 1000},
      {"tcp6", kProtoTcp, "fd00:6f72:7661::1", "2001:db8::7", "fd00:6f72:7661::2",
       "fd00:6f72:7661::1", 1400},
      {"tcp6super", kProtoTcp, "fd00::1", "2001:db8:ffff::7", "fd00::2", "fd00::1", 65000},
      {"udp6", kProtoUdp, "fd00:6f72:7661::1", "2001:db8::7", "fd00:6f72:7661::2",
       "fd00:6f72:7661::1", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload(c.payload, 'x');
    // Fills the payload with i * 7 + 3, truncated to char, so the bytes differ and a summing error
    // shows. The 'x' fill is overwritten.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 + 3);
    auto full = Make(c.proto, A(c.src), 40000, A(c.dst), 443, payload, kTcpAck);
    ASSERT_TRUE(ChecksumsValid(full));
    size_t off = 0;
    auto partial = MakePartial(full, &off);
    Parsed p;
    ASSERT_EQ(Parse(partial, &p), ParseStatus::kOk);
    VnetHeader h;
    h.flags = kVnetNeedsCsum;
    // The device header a kernel would give: the sum starts at the transport header and lands in
    // its checksum field.
    h.csum_start = uint16_t(p.l4_off);
    h.csum_offset = uint16_t(off);
    EXPECT_TRUE(VnetFits(h, p));

    // Both copies are rewritten with p parsed from the partial copy. This works because the two
    // differ only in the checksum field, so all offsets agree.
    Rewrite(full, p, A(c.to_src), 10001, A(c.to_dst), 12345);
    Rewrite(partial, p, A(c.to_src), 10001, A(c.to_dst), 12345, true);
    // Only the checksum field differs until the partial sum is finished, as a device would.
    auto a = full, b = partial;
    // Zeroes the checksum field in both copies so the comparison covers every other byte.
    for (auto* v : {&a, &b}) (*v)[p.l4_off + off] = (*v)[p.l4_off + off + 1] = 0;
    EXPECT_EQ(a, b);
    // first(p.ip_len) bounds the sum to the packet. CompleteChecksum adds the bytes from l4_off on
    // to the stored pseudo-header sum and writes the inverted result.
    ASSERT_TRUE(CompleteChecksum(std::span<uint8_t>(partial).first(p.ip_len), p.l4_off, off));
    EXPECT_TRUE(ChecksumsValid(partial));
    EXPECT_TRUE(ChecksumsValid(full));
    Parsed q;
    ASSERT_EQ(Parse(partial, &q), ParseStatus::kOk);
    EXPECT_EQ(q.src, A(c.to_src));
    EXPECT_EQ(q.dport, 12345);
  }
}

TEST(TunPacket, OffloadFieldsMustFitThePacket) {
  auto tcp4 = Make(kProtoTcp, A("10.0.0.1"), 1, A("10.0.0.2"), 2, "data", kTcpAck);
  auto tcp6 = Make(kProtoTcp, A("2001:db8::1"), 1, A("2001:db8::2"), 2, "data", kTcpAck);
  auto udp4 = Make(kProtoUdp, A("10.0.0.1"), 1, A("10.0.0.2"), 2, "data");
  // Builds a device header with hdr_len left 0. VnetFits is expected to judge these cases without
  // it.
  auto hdr = [](uint8_t flags, uint8_t gso, uint16_t size, uint16_t start, uint16_t off) {
    VnetHeader h;
    h.flags = flags;
    h.gso_type = gso;
    h.gso_size = size;
    h.csum_start = start;
    h.csum_offset = off;
    return h;
  };
  struct Case {
    const char* name;
    const std::vector<uint8_t>* pkt;
    VnetHeader h;
    bool fits;
  } cases[] = {
      {"Plain", &tcp4, hdr(0, kGsoNone, 0, 0, 0), true},
      {"PartialTcp4", &tcp4, hdr(kVnetNeedsCsum, kGsoNone, 0, 20, 16), true},
      {"Tso4", &tcp4, hdr(kVnetNeedsCsum, kGsoTcpV4, 1448, 20, 16), true},
      {"Tso4WithEcn", &tcp4, hdr(kVnetNeedsCsum, kGsoTcpV4 | kGsoEcn, 1448, 20, 16), true},
      {"Tso6", &tcp6, hdr(kVnetNeedsCsum, kGsoTcpV6, 1428, 40, 16), true},
      {"Uso", &udp4, hdr(kVnetNeedsCsum, kGsoUdpL4, 1000, 20, 6), true},
      {"ChecksumStartElsewhere", &tcp4, hdr(kVnetNeedsCsum, kGsoNone, 0, 24, 16), false},
      {"ChecksumOffsetOfUdpOnTcp", &tcp4, hdr(kVnetNeedsCsum, kGsoNone, 0, 20, 6), false},
      {"SegmentsWithoutPartialChecksum", &tcp4, hdr(0, kGsoTcpV4, 1448, 0, 0), false},
      {"Tso6OnIpv4", &tcp4, hdr(kVnetNeedsCsum, kGsoTcpV6, 1448, 20, 16), false},
      {"TsoOnUdp", &udp4, hdr(kVnetNeedsCsum, kGsoTcpV4, 1000, 20, 6), false},
      {"ZeroPieceSize", &tcp4, hdr(kVnetNeedsCsum, kGsoTcpV4, 0, 20, 16), false},
      {"OldUdpFragmentation", &udp4, hdr(kVnetNeedsCsum, 3, 1000, 20, 6), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    ASSERT_EQ(Parse(*c.pkt, &p), ParseStatus::kOk);
    EXPECT_EQ(VnetFits(c.h, p), c.fits);
    // Store then Load must round-trip the 16-bit fields. flags and gso_type are not compared here.
    uint8_t raw[kVnetHeaderSize];
    c.h.Store(raw);
    VnetHeader back = VnetHeader::Load(raw);
    EXPECT_EQ(back.gso_size, c.h.gso_size);
    EXPECT_EQ(back.csum_start, c.h.csum_start);
    EXPECT_EQ(back.csum_offset, c.h.csum_offset);
  }
}

TEST(TunPacket, RewriteLeavesAMissingUdpChecksumMissing) {
  auto pkt = Make(kProtoUdp, A("10.0.0.1"), 1000, A("10.0.0.2"), 2000, "x");
  // Bytes 26 and 27 are the UDP checksum field (20 + 6). Zero there means an IPv4 datagram has no
  // checksum.
  pkt[26] = pkt[27] = 0;  // IPv4 UDP without a checksum
  Parsed p;
  ASSERT_EQ(Parse(pkt, &p), ParseStatus::kOk);
  Rewrite(pkt, p, A("10.9.9.9"), 1, A("10.8.8.8"), 2);
  EXPECT_EQ(pkt[26], 0);
  EXPECT_EQ(pkt[27], 0);
  // The IPv4 header checksum must still follow the address change.
  EXPECT_EQ(Fold(SumBytes(pkt.data(), 20)), 0xffff);
}

TEST(TunPacket, ResetAnswersASegment) {
  auto seg =
      Make(kProtoTcp, A("198.18.0.1"), 40000, A("203.0.113.7"), 80, "abc", kTcpAck | kTcpFin);
  Parsed p;
  ASSERT_EQ(Parse(seg, &p), ParseStatus::kOk);
  uint8_t out[80];
  size_t n = BuildTcpReset(out, seg, p);
  std::vector<uint8_t> rst(out, out + n);
  ASSERT_TRUE(ChecksumsValid(rst));
  Parsed r;
  ASSERT_EQ(Parse(rst, &r), ParseStatus::kOk);
  EXPECT_EQ(r.src, A("203.0.113.7"));
  EXPECT_EQ(r.dst, A("198.18.0.1"));
  EXPECT_EQ(r.sport, 80);
  EXPECT_EQ(r.dport, 40000);
  // Expects exactly RST and no other flag for a segment that carried ACK.
  EXPECT_EQ(r.tcp_flags, kTcpRst);
  // Its sequence number is the segment's acknowledgement number.
  EXPECT_EQ(std::memcmp(rst.data() + 20 + 4, seg.data() + 20 + 8, 4), 0);
}

// Splits a whole IPv4 packet into fragments of at most `chunk` data bytes.
std::vector<std::vector<uint8_t>> Fragment(const std::vector<uint8_t>& whole, size_t chunk,
                                           uint16_t id) {
  std::vector<std::vector<uint8_t>> out;
  // Assumes a 20-byte IPv4 header with no options. Everything after it is fragment data.
  size_t data = whole.size() - 20;
  // Every piece but the last must hold a multiple of 8 bytes. For the 3,008 data bytes below,
  // 1,208 = 151 * 8 gives pieces of 1208, 1208 and 592.
  for (size_t off = 0; off < data; off += chunk) {
    size_t len = std::min(chunk, data - off);
    std::vector<uint8_t> f(whole.begin(), whole.begin() + 20);
    // The casts to long keep the iterator arithmetic signed.
    f.insert(f.end(), whole.begin() + 20 + long(off), whole.begin() + 20 + long(off + len));
    f[2] = uint8_t(f.size() >> 8);
    f[3] = uint8_t(f.size());
    f[4] = uint8_t(id >> 8);
    f[5] = uint8_t(id);
    // The offset is in 8-byte units. 0x2000 (more fragments) goes on every piece except the last.
    uint16_t w = uint16_t(off / 8) | (off + len < data ? 0x2000 : 0);
    f[6] = uint8_t(w >> 8);
    f[7] = uint8_t(w);
    // The checksum is cleared before summing, or the old value would enter the new one.
    f[10] = f[11] = 0;
    uint16_t c = uint16_t(~Fold(SumBytes(f.data(), 20)));
    f[10] = uint8_t(c >> 8);
    f[11] = uint8_t(c);
    out.push_back(f);
  }
  return out;
}

class TunReassembly : public ::testing::Test {
 protected:
  std::optional<std::vector<uint8_t>> Feed(
      const std::vector<uint8_t>& f,
      Reassembler::Clock::time_point now = Reassembler::Clock::now()) {
    Parsed p;
    // Each piece must parse as kFragment before it goes to the Reassembler.
    EXPECT_EQ(Parse(f, &p), ParseStatus::kFragment);
    return r.Add(f, p, now);
  }
  Reassembler r;
  // 20 + 8 + 3000 = 3028 bytes, the UDP header and data travelling as fragment data.
  std::vector<uint8_t> whole =
      Make(kProtoUdp, A("198.18.0.1"), 5353, A("203.0.113.9"), 53, std::string(3000, 'z'));
};

TEST_F(TunReassembly, InOrderAndOutOfOrderGiveTheDatagram) {
  for (bool reverse : {false, true}) {
    auto frags = Fragment(whole, 1208, 7);
    ASSERT_EQ(frags.size(), 3u);
    // In reverse the last piece comes first, so the datagram length is known before the other
    // pieces arrive.
    if (reverse) std::reverse(frags.begin(), frags.end());
    std::optional<std::vector<uint8_t>> got;
    for (size_t i = 0; i < frags.size(); ++i) {
      got = Feed(frags[i]);
      if (i + 1 < frags.size()) {
        EXPECT_FALSE(got) << i;
      }
    }
    ASSERT_TRUE(got);
    // Same length and transport bytes; the header is the first fragment's, flags cleared.
    ASSERT_EQ(got->size(), whole.size());
    EXPECT_TRUE(std::equal(got->begin() + 20, got->end(), whole.begin() + 20))
        << "reverse=" << reverse;
    // Byte 6 holds the flags and the high offset bits, and both must be cleared in the result.
    EXPECT_EQ((*got)[6], 0);
    // Valid checksums show that the total length and the IPv4 header checksum were set again for
    // the whole packet.
    EXPECT_TRUE(ChecksumsValid(*got));
    // A finished datagram leaves nothing pending, so the second pass starts empty.
    EXPECT_EQ(r.pending(), 0u);
  }
}

TEST_F(TunReassembly, OverlapDropsTheDatagram) {
  auto frags = Fragment(whole, 1208, 8);
  EXPECT_FALSE(Feed(frags[0]));
  // Seeing the same piece again drops the whole datagram, as the pending count of 0 shows.
  EXPECT_FALSE(Feed(frags[0]));  // a duplicate overlaps itself
  EXPECT_EQ(r.pending(), 0u);
  // The rest alone never completes.
  EXPECT_FALSE(Feed(frags[1]));
  EXPECT_FALSE(Feed(frags[2]));
  EXPECT_EQ(r.pending(), 1u);
}

TEST_F(TunReassembly, FragmentsOfOtherDatagramsStayApart) {
  // Ids 1 and 2 are the only key difference, so the id alone keeps the two datagrams apart.
  auto a = Fragment(whole, 1208, 1);
  auto b = Fragment(whole, 1208, 2);
  EXPECT_FALSE(Feed(a[0]));
  EXPECT_FALSE(Feed(b[1]));
  EXPECT_FALSE(Feed(a[2]));
  EXPECT_FALSE(Feed(b[0]));
  EXPECT_TRUE(Feed(a[1]));
  EXPECT_TRUE(Feed(b[2]));
}

TEST_F(TunReassembly, ExpiresAndStaysBounded) {
  auto t0 = Reassembler::Clock::now();
  // 266 first pieces arrive at one instant, but pending stays at kMaxPending.
  for (uint16_t id = 0; id < Reassembler::kMaxPending + 10; ++id)
    Feed(Fragment(whole, 1208, id)[0], t0);
  EXPECT_EQ(r.pending(), Reassembler::kMaxPending);
  // One second short of the timeout, nothing is dropped.
  r.Expire(t0 + Reassembler::kTimeout - std::chrono::seconds(1));
  EXPECT_EQ(r.pending(), Reassembler::kMaxPending);
  // At exactly t0 + kTimeout every entry goes, so expiry counts an age equal to the timeout.
  r.Expire(t0 + Reassembler::kTimeout);
  EXPECT_EQ(r.pending(), 0u);
}

TEST_F(TunReassembly, RefusesAPieceBeyondTheLargestDatagram) {
  auto f = Fragment(whole, 1208, 9)[0];
  // 0x3ff8 keeps more-fragments (0x2000) set and has offset 0x1ff8 = 8184 units. 65,472 + 1,208 =
  // 66,680 passes 65,535, so nothing is stored.
  f[6] = 0x3f;  // offset 8184 * 8 = 65472 bytes, plus 1208 bytes of data
  f[7] = 0xf8;
  EXPECT_FALSE(Feed(f));
  EXPECT_EQ(r.pending(), 0u);
}

}  // namespace
}  // namespace orv::core::tun
