// Trojan: the hex SHA-224 of the password, the command and the target, each line ended by
// CRLF; then plain data. Datagrams carry their own address and length.
#include <cstring>

#include "core/protocol/protocols.h"

namespace orv::core {

namespace trojan {

std::optional<std::vector<uint8_t>> RequestHeader(const std::string& password, bool udp,
                                                  const Destination& d) {
  // The SHA-224 digest is 28 bytes, so the hex line is 56 ASCII characters. It is followed by
  // CRLF, the command byte, the SOCKS-style target and a final CRLF.
  std::string hex = pcrypto::Hex(pcrypto::Sha224(pcrypto::View(password)));
  std::vector<uint8_t> h(hex.begin(), hex.end());
  h.push_back('\r');
  h.push_back('\n');
  h.push_back(udp ? 3 : 1);
  // PutAddress fails when the target cannot be encoded. The caller reports this as a name that is
  // too long, and no partial header is returned.
  if (!PutAddress(h, d, kSocksAddress)) return std::nullopt;
  h.push_back('\r');
  h.push_back('\n');
  return h;
}

// The wire form is: address, a 2-byte big-endian length, CRLF, then the payload. For example, if
// the address takes n=7 bytes and the length bytes are 00 05, then payload_off=11 and used=16.
ProtoParse ParseUdpPacket(std::span<const uint8_t> in, Destination* from, size_t* payload_off,
                          size_t* used) {
  size_t n = 0;
  ProtoParse r = ParseAddress(in, kSocksAddress, from, &n);
  if (r != ProtoParse::kOk) return r;
  // The two length bytes and the CRLF must all be present before any of them is read.
  if (in.size() < n + 4) return ProtoParse::kNeedMore;
  size_t len = size_t(in[n]) << 8 | in[n + 1];
  // The CRLF is checked before waiting for the payload, so a bad frame fails at once instead of
  // stalling on kNeedMore.
  if (in[n + 2] != '\r' || in[n + 3] != '\n') return ProtoParse::kBad;
  if (in.size() < n + 4 + len) return ProtoParse::kNeedMore;
  *payload_off = n + 4;
  *used = n + 4 + len;
  return ProtoParse::kOk;
}

asio::awaitable<Result<StreamPtr>> OpenStream(StreamPtr conn, const ProxyOutboundConfig& c,
                                              const Destination& d) {
  auto h = RequestHeader(c.password, false, d);
  if (!h) co_return Error("trojan: the target name is too long");
  auto ex = co_await asio::this_coro::executor;
  // The header goes out as the first bytes of the codec stream. No encoder or decoder is given, so
  // data passes unchanged both ways after it.
  FirstBytes first{std::move(*h), false};
  co_return NewCodecStream(ex, conn, nullptr, nullptr, std::move(first));
}

asio::awaitable<Result<PacketConnPtr>> OpenPackets(StreamPtr conn, const ProxyOutboundConfig& c,
                                                   const Destination& d) {
  auto h = RequestHeader(c.password, true, d);
  if (!h) co_return Error("trojan: the target name is too long");
  error_code ec;
  // The request header is written before any datagram, because the framed packet connection owns
  // the stream from then on.
  co_await conn->WriteAll(asio::buffer(*h), ec);
  if (ec) co_return Errorf("trojan: write: {}", ec.message());
  PacketFraming f;
  f.put = [](const Packet& p, std::vector<uint8_t>& out) {
    // A payload over 65535 bytes cannot fit the 2-byte length, so put returns false. It also
    // returns false for an unencodable address.
    if (p.data.size() > 0xffff || !PutAddress(out, p.addr, kSocksAddress)) return false;
    out.push_back(uint8_t(p.data.size() >> 8));
    out.push_back(uint8_t(p.data.size()));
    out.push_back('\r');
    out.push_back('\n');
    out.insert(out.end(), p.data.begin(), p.data.end());
    return true;
  };
  f.parse = ParseUdpPacket;
  co_return NewFramedPackets(conn, d, std::move(f));
}

}  // namespace trojan

}  // namespace orv::core
