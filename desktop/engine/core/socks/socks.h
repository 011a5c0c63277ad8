// SOCKS5 (RFC 1928, RFC 1929) message parsing and writing, shared by the inbound and the
// outbound; its address form (address.h) is the one Trojan and Shadowsocks write too. Parsers
// work on the bytes received so far.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/net.h"
#include "core/socks/address.h"

namespace orv::core::socks {

using Parse = ProtoParse;

inline constexpr uint8_t kNoAuth = 0x00, kPassword = 0x02, kNoAcceptable = 0xFF;
inline constexpr uint8_t kConnect = 0x01, kBind = 0x02, kUdpAssociate = 0x03;
inline constexpr uint8_t kSucceeded = 0x00, kGeneralFailure = 0x01, kCommandNotSupported = 0x07,
                         kAddressNotSupported = 0x08;

// Client greeting: VER NMETHODS METHODS...
Parse ParseGreeting(std::span<const uint8_t> in, std::vector<uint8_t>* methods, size_t* used);
// RFC 1929 request: VER ULEN UNAME PLEN PASSWD
Parse ParseAuth(std::span<const uint8_t> in, std::string* user, std::string* pass, size_t* used);
// Request: VER CMD RSV ATYP DST.ADDR DST.PORT (also a reply, whose CMD is the reply code)
Parse ParseRequest(std::span<const uint8_t> in, uint8_t* cmd, Destination* dst, size_t* used);
// UDP datagram header: RSV RSV FRAG ATYP DST.ADDR DST.PORT, then the payload
Parse ParseUdp(std::span<const uint8_t> in, uint8_t* frag, Destination* dst, size_t* header);

// A bound name too long to write turns the reply into a general failure.
std::vector<uint8_t> Reply(uint8_t code, const Destination& bound);
// Nothing when d's name is too long to write.
std::optional<std::vector<uint8_t>> Request(uint8_t cmd, const Destination& d);
std::optional<std::vector<uint8_t>> UdpHeader(const Destination& d);

// A handshake message from s: reads into buf until parse accepts or rejects what has arrived.
template <class F>
asio::awaitable<Parse> ReadMsg(Stream& s, std::vector<uint8_t>& buf, F parse) {
  for (;;) {
    Parse p = parse(std::span<const uint8_t>(buf));
    if (p != Parse::kNeedMore) co_return p;
    if (buf.size() > 1024) co_return Parse::kBad;
    uint8_t tmp[512];
    error_code ec;
    size_t n = co_await s.ReadSome(asio::buffer(tmp), ec);
    if (ec) co_return Parse::kBad;
    buf.insert(buf.end(), tmp, tmp + n);
  }
}

}  // namespace orv::core::socks
