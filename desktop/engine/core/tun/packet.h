// IP packets as the TUN device hands them over: parsing of IPv4 and IPv6 with TCP and UDP,
// the virtio-net header of a device opened with offloads, address and port rewriting with
// incremental checksum fixes (complete or partial checksums), UDP packet building and IPv4
// fragment reassembly. Pure functions on byte buffers; a Reassembler belongs to one caller.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orv::core::tun {

inline constexpr uint8_t kProtoTcp = 6;
inline constexpr uint8_t kProtoUdp = 17;

inline constexpr uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;

// An IPv4 or IPv6 address in network order; IPv4 uses the first four bytes.
struct IpAddr {
  uint8_t family = 0;  // 4 or 6, 0 for none
  std::array<uint8_t, 16> b{};

  static IpAddr FromAsio(const boost::asio::ip::address& a);
  boost::asio::ip::address ToAsio() const;
  size_t size() const { return family == 4 ? 4 : 16; }
  std::string String() const { return ToAsio().to_string(); }
  bool operator==(const IpAddr& o) const { return family == o.family && b == o.b; }
  bool operator<(const IpAddr& o) const { return family != o.family ? family < o.family : b < o.b; }
};

enum class ParseStatus {
  kOk,
  kBad,          // truncated or inconsistent headers
  kUnsupported,  // another protocol, or IPv6 fragments
  kFragment,     // an IPv4 fragment: feed it to a Reassembler
};

struct Parsed {
  int version = 0;
  uint8_t proto = 0;
  IpAddr src, dst;
  size_t ip_len = 0;  // total length of the packet (trailing bytes after it are ignored)
  size_t l4_off = 0;  // start of the TCP or UDP header
  uint16_t sport = 0, dport = 0;
  uint8_t tcp_flags = 0;
  size_t payload_off = 0, payload_len = 0;  // TCP segment data or UDP datagram data
  // IPv4 fragments
  uint16_t frag_id = 0;
  size_t frag_off = 0;  // in bytes
  bool more_fragments = false;
};

ParseStatus Parse(std::span<const uint8_t> pkt, Parsed* out);

// The header a device opened with IFF_VNET_HDR puts before every packet, both ways. With
// kVnetNeedsCsum the transport checksum is partial: its field holds the pseudo-header sum
// (not inverted) and whoever takes the packet sums from csum_start on. A gso_type other than
// kGsoNone makes the packet a super-packet that is cut into gso_size pieces further on.
inline constexpr size_t kVnetHeaderSize = 10;
inline constexpr uint8_t kVnetNeedsCsum = 1, kVnetDataValid = 2;
inline constexpr uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoUdpL4 = 5, kGsoEcn = 0x80;

struct VnetHeader {
  uint8_t flags = 0, gso_type = 0;
  uint16_t hdr_len = 0, gso_size = 0, csum_start = 0, csum_offset = 0;
  // In the host's byte order, as the device uses it (no TUNSETVNETLE/BE).
  static VnetHeader Load(const uint8_t* p);
  void Store(uint8_t* p) const;
  uint8_t gso() const { return uint8_t(gso_type & ~kGsoEcn); }
};

// Whether the offload fields fit the parsed packet: a partial checksum sits in the TCP or UDP
// checksum field, and segmentation is TCP of the packet's family or UDP, with a partial
// checksum and a piece size. Packets that fail this are not rewritten.
bool VnetFits(const VnetHeader& h, const Parsed& p);

// Changes the addresses and ports of a parsed TCP or UDP packet in place (same family),
// keeping the IPv4 header checksum and the transport checksum valid. With partial, the
// transport checksum field holds the pseudo-header sum: only the address change goes into
// it (the ports are summed later with the rest of the header).
void Rewrite(std::span<uint8_t> pkt, const Parsed& p, const IpAddr& src, uint16_t sport,
             const IpAddr& dst, uint16_t dport, bool partial = false);

// Finishes a partial checksum in place (what the device would do): sums from start to the end
// of the packet and stores the result at start + offset. False when out of range.
bool CompleteChecksum(std::span<uint8_t> pkt, size_t start, size_t offset);

// Writes the IP and UDP headers for a datagram into hdr (room for 48 bytes) and returns
// their length; the checksum covers payload. src and dst must be of one family.
size_t BuildUdpHeader(uint8_t* hdr, const IpAddr& src, uint16_t sport, const IpAddr& dst,
                      uint16_t dport, std::span<const uint8_t> payload);

// Writes a TCP RST (with ACK) answering a segment: from p.dst to p.src. Returns its length
// (room for 60 bytes).
size_t BuildTcpReset(uint8_t* out, std::span<const uint8_t> pkt, const Parsed& p);

// Internet checksum of a buffer (folded, not inverted), for tests and builders.
uint32_t SumBytes(const uint8_t* p, size_t n, uint32_t sum = 0);
uint16_t Fold(uint32_t sum);

// Puts IPv4 fragments back together. Bounded: a few hundred pending datagrams, each at most
// 65,535 bytes, dropped 30 s after their first fragment; overlapping fragments drop the
// datagram (they are a known way to smuggle headers past filters).
class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMaxPending = 256;
  static constexpr auto kTimeout = std::chrono::seconds(30);

  // p is the parse of pkt with ParseStatus::kFragment. Returns the whole packet once the
  // last missing piece arrived.
  std::optional<std::vector<uint8_t>> Add(std::span<const uint8_t> pkt, const Parsed& p,
                                          Clock::time_point now);
  void Expire(Clock::time_point now);
  size_t pending() const { return pending_.size(); }

 private:
  struct Key {
    IpAddr src, dst;
    uint8_t proto;
    uint16_t id;
    bool operator<(const Key& o) const {
      if (!(src == o.src)) return src < o.src;
      if (!(dst == o.dst)) return dst < o.dst;
      if (proto != o.proto) return proto < o.proto;
      return id < o.id;
    }
  };
  struct Pending {
    Clock::time_point started;
    std::vector<uint8_t> header;  // of the first fragment
    std::vector<uint8_t> data;
    std::map<size_t, size_t> ranges;  // start -> end of the pieces received
    size_t total = 0;                 // data length, known once the last piece came
    bool have_last = false;
  };
  std::map<Key, Pending> pending_;
};

}  // namespace orv::core::tun
