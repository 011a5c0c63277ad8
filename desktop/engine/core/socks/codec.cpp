// SOCKS5 messages read from the bytes received so far (kNeedMore until a whole one is there)
// and written.
#include "core/socks/socks.h"

namespace orv::core::socks {

Parse ParseGreeting(std::span<const uint8_t> in, std::vector<uint8_t>* methods, size_t* used) {
  // With fewer than two bytes, an empty buffer or a leading 5 may still become a greeting, while
  // any other first byte cannot.
  if (in.size() < 2) return in.empty() || in[0] == 5 ? Parse::kNeedMore : Parse::kBad;
  // A greeting that offers zero methods is refused.
  if (in[0] != 5 || in[1] == 0) return Parse::kBad;
  size_t n = in[1];
  if (in.size() < 2 + n) return Parse::kNeedMore;
  methods->assign(in.begin() + 2, in.begin() + 2 + long(n));
  *used = 2 + n;
  return Parse::kOk;
}

Parse ParseAuth(std::span<const uint8_t> in, std::string* user, std::string* pass, size_t* used) {
  if (in.empty()) return Parse::kNeedMore;
  // The username/password sub-negotiation has its own version byte, 1, not 5.
  if (in[0] != 1) return Parse::kBad;
  if (in.size() < 2) return Parse::kNeedMore;
  size_t ul = in[1];
  // An empty user name is refused, but an empty password is allowed, as in "\x01\x02us\x00".
  if (ul == 0) return Parse::kBad;
  if (in.size() < 3 + ul) return Parse::kNeedMore;
  // The password length byte follows the user name, at offset 2 + ul.
  size_t pl = in[2 + ul];
  if (in.size() < 3 + ul + pl) return Parse::kNeedMore;
  user->assign(reinterpret_cast<const char*>(in.data() + 2), ul);
  pass->assign(reinterpret_cast<const char*>(in.data() + 3 + ul), pl);
  *used = 3 + ul + pl;
  return Parse::kOk;
}

Parse ParseRequest(std::span<const uint8_t> in, uint8_t* cmd, Destination* dst, size_t* used) {
  // The request header is version, command and a reserved byte, and the reserved byte must be 0.
  if (in.size() < 3) return in.empty() || in[0] == 5 ? Parse::kNeedMore : Parse::kBad;
  if (in[0] != 5 || in[2] != 0) return Parse::kBad;
  *cmd = in[1];
  size_t n = 0;
  Parse p = ParseAddress(in.subspan(3), kSocksAddress, dst, &n);
  if (p != Parse::kOk) return p;
  *used = 3 + n;
  return Parse::kOk;
}

Parse ParseUdp(std::span<const uint8_t> in, uint8_t* frag, Destination* dst, size_t* header) {
  // A datagram has no later bytes to wait for, so a short one or a cut address is a fault and
  // never kNeedMore.
  if (in.size() < 4) return Parse::kBad;  // a datagram is whole or nothing
  if (in[0] != 0 || in[1] != 0) return Parse::kBad;
  *frag = in[2];
  size_t n = 0;
  Parse p = ParseAddress(in.subspan(3), kSocksAddress, dst, &n);
  if (p != Parse::kOk) return Parse::kBad;
  dst->network = Network::kUdp;
  *header = 3 + n;
  return Parse::kOk;
}

std::vector<uint8_t> Reply(uint8_t code, const Destination& bound) {
  std::vector<uint8_t> out{5, code, 0};
  Destination b = bound;
  if (b.address.empty()) b.address.ip = asio::ip::address_v4::any();
  if (!PutAddress(out, b, kSocksAddress)) return Reply(kGeneralFailure, {});
  return out;
}

std::optional<std::vector<uint8_t>> Request(uint8_t cmd, const Destination& d) {
  std::vector<uint8_t> out{5, cmd, 0};
  Destination b = d;
  if (b.address.empty()) b.address.ip = asio::ip::address_v4::any();
  if (!PutAddress(out, b, kSocksAddress)) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> UdpHeader(const Destination& d) {
  std::vector<uint8_t> out{0, 0, 0};
  if (!PutAddress(out, d, kSocksAddress)) return std::nullopt;
  return out;
}

}  // namespace orv::core::socks
