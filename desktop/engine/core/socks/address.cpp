/*
 * Writes and reads the destination block that SOCKS5, Trojan, Shadowsocks, VLESS and VMess carry,
 * and the AddressForm decides both the type codes and where the port sits. PutAddress appends to a
 * buffer the caller already holds. ParseAddress works on whatever bytes have arrived so far: it
 * reports kNeedMore until the whole block is there and then says how many bytes it took.
 */
#include "core/socks/address.h"

#include <algorithm>

namespace orv::core {

namespace {

// Network byte order, high byte first: port 443 becomes 0x01 0xbb.
void PutPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
}

}  // namespace

bool PutAddress(std::vector<uint8_t>& out, const Destination& d, AddressForm form) {
  const Address& a = d.address;
  // This check comes before anything is appended, so a refused name leaves out exactly as it was.
  if (!a.ip && a.domain.size() > kMaxAddressName) return false;
  if (form.port_first) PutPort(out, d.port);
  if (a.ip && a.ip->is_v4()) {
    out.push_back(form.ipv4);
    auto b = a.ip->to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (a.ip) {
    out.push_back(form.ipv6);
    auto b = a.ip->to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(form.domain);
    out.push_back(uint8_t(a.domain.size()));
    out.insert(out.end(), a.domain.begin(), a.domain.end());
  }
  if (!form.port_first) PutPort(out, d.port);
  return true;
}

ProtoParse ParseAddress(std::span<const uint8_t> in, AddressForm form, Destination* dst,
                        size_t* used) {
  // In the VLESS form the two port bytes come first, so the type code sits at offset 2.
  size_t at = form.port_first ? 2 : 0;  // where the type code is
  if (in.size() <= at) return ProtoParse::kNeedMore;
  uint8_t type = in[at];
  size_t len;  // of the type code and the address
  if (type == form.ipv4) {
    len = 1 + 4;
  } else if (type == form.ipv6) {
    len = 1 + 16;
  } else if (type == form.domain) {
    if (in.size() < at + 2) return ProtoParse::kNeedMore;
    if (in[at + 1] == 0) return ProtoParse::kBad;
    len = 1 + 1 + size_t(in[at + 1]);
  } else {
    return ProtoParse::kBad;
  }
  // Whichever side the port is on, the block is len plus two port bytes. A SOCKS IPv4 block is 1 +
  // 4 + 2 = 7 bytes, and so is a VLESS one.
  if (in.size() < 2 + len) return ProtoParse::kNeedMore;
  auto addr = in.subspan(at + 1, len - 1);
  Address a;
  if (type == form.ipv4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(addr.begin(), 4, b.begin());
    a.ip = asio::ip::address_v4(b);
  } else if (type == form.ipv6) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(addr.begin(), 16, b.begin());
    asio::ip::address_v6 v6(b);
    if (v6.is_v4_mapped())
      a.ip = asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    else
      a.ip = v6;
  } else {
    // addr begins with the length byte, so the name starts one byte in.
    std::string name(reinterpret_cast<const char*>(addr.data() + 1), addr.size() - 1);
    if (name.find('\0') != std::string::npos) return ProtoParse::kBad;
    a = Address::Parse(name);
  }
  // In the SOCKS form the port follows the address. For IPv4, len is 5, so the port is at bytes 5
  // and 6.
  size_t port_at = form.port_first ? 0 : len;
  dst->address = a;
  dst->port = uint16_t(in[port_at] << 8 | in[port_at + 1]);
  *used = 2 + len;
  return ProtoParse::kOk;
}

}  // namespace orv::core
