// The destination address as the proxy protocols write it: a type code, the address (a name
// with a one-byte length) and the port, after the address or before the type code. SOCKS5,
// Trojan and Shadowsocks share one set of type codes, VLESS and VMess another. Plain functions
// on bytes, callable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/net.h"

namespace orv::core {

// What a parser of received bytes found: a whole unit, too few bytes yet, or a fault.
enum class ProtoParse { kOk, kNeedMore, kBad };

// One protocol's type codes and where its port goes.
struct AddressForm {
  uint8_t ipv4, domain, ipv6;
  bool port_first;
};
inline constexpr AddressForm kSocksAddress{1, 3, 4, false};  // SOCKS5, Trojan, Shadowsocks
inline constexpr AddressForm kVlessAddress{1, 2, 3, true};   // VLESS, VMess

// The longest name the one-byte length holds.
inline constexpr size_t kMaxAddressName = 255;

// Appends d's address and port. A longer name is refused (false, nothing written): cut, it
// would name another host.
[[nodiscard]] bool PutAddress(std::vector<uint8_t>& out, const Destination& d, AddressForm form);

// Reads one address and port from the start of in into dst (an IPv4-mapped IPv6 address comes
// back as IPv4); an unknown type code and an empty name or one holding a NUL are faults.
ProtoParse ParseAddress(std::span<const uint8_t> in, AddressForm form, Destination* dst,
                        size_t* used);

}  // namespace orv::core
