// SOCKS5 messages read from the bytes received so far (kNeedMore until a whole one is there)
// and written; names longer than the one-byte length allows are cut.
#include "core/socks/socks.h"

namespace orv::core::socks {

Parse ParseGreeting(std::span<const uint8_t> in, std::vector<uint8_t>* methods, size_t* used) {
  if (in.size() < 2) return in.empty() || in[0] == 5 ? Parse::kNeedMore : Parse::kBad;
  if (in[0] != 5 || in[1] == 0) return Parse::kBad;
  size_t n = in[1];
  if (in.size() < 2 + n) return Parse::kNeedMore;
  methods->assign(in.begin() + 2, in.begin() + 2 + long(n));
  *used = 2 + n;
  return Parse::kOk;
}

Parse ParseAuth(std::span<const uint8_t> in, std::string* user, std::string* pass, size_t* used) {
  if (in.empty()) return Parse::kNeedMore;
  if (in[0] != 1) return Parse::kBad;
  if (in.size() < 2) return Parse::kNeedMore;
  size_t ul = in[1];
  if (ul == 0) return Parse::kBad;
  if (in.size() < 3 + ul) return Parse::kNeedMore;
  size_t pl = in[2 + ul];
  if (in.size() < 3 + ul + pl) return Parse::kNeedMore;
  user->assign(reinterpret_cast<const char*>(in.data() + 2), ul);
  pass->assign(reinterpret_cast<const char*>(in.data() + 3 + ul), pl);
  *used = 3 + ul + pl;
  return Parse::kOk;
}

Parse ParseAddress(std::span<const uint8_t> in, Destination* dst, size_t* used) {
  if (in.empty()) return Parse::kNeedMore;
  size_t len;
  switch (in[0]) {
    case 1:
      len = 1 + 4 + 2;
      break;
    case 4:
      len = 1 + 16 + 2;
      break;
    case 3:
      if (in.size() < 2) return Parse::kNeedMore;
      if (in[1] == 0) return Parse::kBad;
      len = 1 + 1 + size_t(in[1]) + 2;
      break;
    default:
      return Parse::kBad;
  }
  if (in.size() < len) return Parse::kNeedMore;
  Address a;
  if (in[0] == 1) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(in.begin() + 1, 4, b.begin());
    a.ip = asio::ip::address_v4(b);
  } else if (in[0] == 4) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(in.begin() + 1, 16, b.begin());
    asio::ip::address_v6 v6(b);
    if (v6.is_v4_mapped())
      a.ip = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    else
      a.ip = v6;
  } else {
    std::string name(reinterpret_cast<const char*>(in.data() + 2), in[1]);
    for (char c : name)
      if (c == 0) return Parse::kBad;
    a = Address::Parse(name);
  }
  dst->address = a;
  dst->port = uint16_t(in[len - 2] << 8 | in[len - 1]);
  *used = len;
  return Parse::kOk;
}

Parse ParseRequest(std::span<const uint8_t> in, uint8_t* cmd, Destination* dst, size_t* used) {
  if (in.size() < 3) return in.empty() || in[0] == 5 ? Parse::kNeedMore : Parse::kBad;
  if (in[0] != 5 || in[2] != 0) return Parse::kBad;
  *cmd = in[1];
  size_t n = 0;
  Parse p = ParseAddress(in.subspan(3), dst, &n);
  if (p != Parse::kOk) return p;
  *used = 3 + n;
  return Parse::kOk;
}

Parse ParseUdp(std::span<const uint8_t> in, uint8_t* frag, Destination* dst, size_t* header) {
  if (in.size() < 4) return Parse::kBad;  // a datagram is whole or nothing
  if (in[0] != 0 || in[1] != 0) return Parse::kBad;
  *frag = in[2];
  size_t n = 0;
  Parse p = ParseAddress(in.subspan(3), dst, &n);
  if (p != Parse::kOk) return Parse::kBad;
  dst->network = Network::kUdp;
  *header = 3 + n;
  return Parse::kOk;
}

void PutAddress(std::vector<uint8_t>& out, const Destination& d) {
  if (d.address.ip && d.address.ip->is_v4()) {
    out.push_back(1);
    auto b = d.address.ip->to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (d.address.ip) {
    out.push_back(4);
    auto b = d.address.ip->to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(3);
    std::string name = d.address.domain.substr(0, 255);
    out.push_back(uint8_t(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  out.push_back(uint8_t(d.port >> 8));
  out.push_back(uint8_t(d.port));
}

std::vector<uint8_t> Reply(uint8_t code, const Destination& bound) {
  std::vector<uint8_t> out{5, code, 0};
  Destination b = bound;
  if (b.address.empty()) b.address.ip = asio::ip::address_v4::any();
  PutAddress(out, b);
  return out;
}

std::vector<uint8_t> Request(uint8_t cmd, const Destination& d) {
  std::vector<uint8_t> out{5, cmd, 0};
  Destination b = d;
  if (b.address.empty()) b.address.ip = asio::ip::address_v4::any();
  PutAddress(out, b);
  return out;
}

std::vector<uint8_t> UdpHeader(const Destination& d) {
  std::vector<uint8_t> out{0, 0, 0};
  PutAddress(out, d);
  return out;
}

}  // namespace orv::core::socks
