// QUIC Initial sniffing: the key schedule against the published vectors of RFC 9001, Initials
// we protect ourselves (both versions, a hello spread over two packets), and a real client's
// first datagram from ngtcp2's example client when it is installed.
#include "core/route/quic.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "core/core.h"
#include "core/testing/testing.h"

namespace orv::core {
namespace {

using namespace testing;

// Produces lowercase hex, two digits per byte, in the form the expected strings below use.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

// These are the expected client key, IV and header-protection key for RFC 9001's sample DCID. The
// final check shows that an unknown version yields false.
TEST(QuicKeys, Rfc9001Vectors) {
  const uint8_t dcid[] = {0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  QuicInitialKeys k;
  ASSERT_TRUE(DeriveClientInitialKeys(1, dcid, &k));
  EXPECT_EQ(Hex(k.key, 16), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(Hex(k.iv, 12), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(Hex(k.hp, 16), "9f50449e04a0e810283a1e9933adedd2");
  EXPECT_FALSE(DeriveClientInitialKeys(0xff00001d, dcid, &k));
}

// Builds a minimal ClientHello handshake message: legacy version, a 32-byte random of 0..31, an
// empty session ID, one cipher suite, one null compression method, then the extensions. An empty
// name leaves out the server-name extension.
std::vector<uint8_t> ClientHello(const std::string& name) {
  std::vector<uint8_t> b = {0x03, 0x03};
  for (int i = 0; i < 32; ++i) b.push_back(uint8_t(i));
  b.insert(b.end(), {0, 0, 2, 0x13, 0x01, 1, 0});
  std::vector<uint8_t> ext;
  if (!name.empty()) {
    size_t n = name.size();
    // The server-name extension is type 0, extension length n+5, list length n+3, name type 0,
    // name length n, then the name. For a 17-byte name the two lengths are 22 and 20.
    ext = {0,
           0,
           uint8_t((n + 5) >> 8),
           uint8_t(n + 5),
           uint8_t((n + 3) >> 8),
           uint8_t(n + 3),
           0,
           uint8_t(n >> 8),
           uint8_t(n)};
    ext.insert(ext.end(), name.begin(), name.end());
  }
  // a filler extension, so the hello is large enough to be split
  ext.insert(ext.end(), {0x00, 0x15, 0x01, 0x00});
  // The 4-byte filler header announces 256 bytes, and these 256 zeros supply them.
  ext.resize(ext.size() + 256, 0);
  b.push_back(uint8_t(ext.size() >> 8));
  b.push_back(uint8_t(ext.size()));
  b.insert(b.end(), ext.begin(), ext.end());
  // This writes handshake type 1 and a three-byte length whose top byte is 0, which is enough
  // while b stays under 65536 bytes.
  std::vector<uint8_t> h = {1, 0, uint8_t(b.size() >> 8), uint8_t(b.size())};
  h.insert(h.end(), b.begin(), b.end());
  return h;
}

std::vector<uint8_t> CryptoFrame(const std::vector<uint8_t>& data, size_t off, size_t n) {
  // Writes frame type 6, with offset and length as two-byte varints (prefix 0x40), so both must
  // stay below 16384.
  std::vector<uint8_t> f = {0x06, uint8_t(0x40 | off >> 8), uint8_t(off), uint8_t(0x40 | n >> 8),
                            uint8_t(n)};
  f.insert(f.end(), data.begin() + long(off), data.begin() + long(off + n));
  return f;
}

// A client Initial with the given frames, protected as a sender does (RFC 9001, section 5).
std::vector<uint8_t> Protect(uint32_t version, std::vector<uint8_t> frames, uint32_t pn,
                             bool break_tag = false) {
  // A fixed DCID is used; the sniffer derives the same keys from it on its side.
  const std::vector<uint8_t> dcid = {1, 2, 3, 4, 5, 6, 7, 8};
  // Zero bytes are PADDING frames, so padding to 1100 bytes keeps the frame list valid for Feed.
  frames.resize(std::max<size_t>(frames.size(), 1100), 0);  // PADDING
  QuicInitialKeys k;
  EXPECT_TRUE(DeriveClientInitialKeys(version, dcid, &k));
  uint8_t type = version == 1 ? 0 : 1;
  // The first byte carries the long-header and fixed bits, the Initial type for the version, and
  // low bits 3 for a four-byte packet number.
  std::vector<uint8_t> p = {
      uint8_t(0xc0 | type << 4 | 3), uint8_t(version >> 24), uint8_t(version >> 16),
      uint8_t(version >> 8),         uint8_t(version),       uint8_t(dcid.size())};
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.insert(p.end(), {0, 0});  // no source id, no token
  // Length covers the four-byte packet number, the frames and the 16-byte tag, written as a
  // two-byte varint.
  size_t len = 4 + frames.size() + 16;
  p.push_back(uint8_t(0x40 | len >> 8));
  p.push_back(uint8_t(len));
  size_t pn_at = p.size();
  p.insert(p.end(), {uint8_t(pn >> 24), uint8_t(pn >> 16), uint8_t(pn >> 8), uint8_t(pn)});
  uint8_t nonce[12];
  std::memcpy(nonce, k.iv, 12);
  // Only four bytes of pn are XORed in. This agrees with Feed's eight-byte XOR because the upper
  // bytes are zero.
  for (int i = 0; i < 4; ++i) nonce[11 - i] ^= uint8_t(pn >> (8 * i));
  std::vector<uint8_t> ct(frames.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key, nonce);
  // The associated data is the header through the packet number, taken before header protection is
  // applied.
  EVP_EncryptUpdate(c, nullptr, &n, p.data(), int(p.size()));
  EVP_EncryptUpdate(c, ct.data(), &n, frames.data(), int(frames.size()));
  EVP_EncryptFinal_ex(c, ct.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + frames.size());
  EVP_CIPHER_CTX_free(c);
  // Flipping one tag bit must make Feed's GCM check fail.
  if (break_tag) ct.back() ^= 1;
  p.insert(p.end(), ct.begin(), ct.end());
  uint8_t mask[16];
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, k.hp, nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, mask, &n, p.data() + pn_at + 4, 16);
  EVP_CIPHER_CTX_free(c);
  // Header protection goes on last, masking with a sample of the already encrypted payload; Feed
  // undoes the steps in reverse order.
  p[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; ++i) p[pn_at + size_t(i)] ^= mask[1 + i];
  return p;
}

TEST(QuicSniff, OnePacketBothVersions) {
  // Both version numbers are tried. The name is given in mixed case, and the test expects it back
  // in lowercase.
  for (uint32_t v : {1u, 0x6b3343cfu}) {
    auto hello = ClientHello("Video.Example.Test");
    std::vector<uint8_t> frames = {0x01};  // PING, then the hello
    auto cf = CryptoFrame(hello, 0, hello.size());
    frames.insert(frames.end(), cf.begin(), cf.end());
    Sniffed s;
    ASSERT_EQ(SniffQuic(Protect(v, frames, 0), &s), SniffStatus::kFound) << v;
    EXPECT_EQ(s.protocol, "quic");
    EXPECT_EQ(s.domain, "video.example.test");
  }
}

TEST(QuicSniff, HelloOverTwoPacketsOutOfOrder) {
  auto hello = ClientHello("split.example.test");
  size_t half = hello.size() / 2;
  QuicSniffer q;
  Sniffed s;
  // the second half first, as some clients send it
  EXPECT_EQ(q.Feed(Protect(1, CryptoFrame(hello, half, hello.size() - half), 1), &s),
            SniffStatus::kNeedMore);
  // The first half begins at offset 0 and closes the gap, so Feed joins both pieces. The packet
  // numbers differ, but the DCID and version match.
  EXPECT_EQ(q.Feed(Protect(1, CryptoFrame(hello, 0, half), 0), &s), SniffStatus::kFound);
  EXPECT_EQ(s.domain, "split.example.test");
  // Without a name the hello is still QUIC.
  auto bare = ClientHello("");
  Sniffed t;
  // The bare hello fits one frame, so a single-datagram SniffQuic is enough.
  EXPECT_EQ(SniffQuic(Protect(1, CryptoFrame(bare, 0, bare.size()), 0), &t), SniffStatus::kFound);
  EXPECT_EQ(t.protocol, "quic");
  EXPECT_EQ(t.domain, "");
}

// Each case fails a different check in Feed. ShortHeader clears the long-header bits, OtherVersion
// alters the version's last byte, and Truncated ends well inside the Length field. StreamFrame
// carries frame type 8, which Feed rejects. Dns lacks the long-header bits, Empty is under seven
// bytes, and BadTag fails the GCM tag.
TEST(QuicSniff, NotAnInitial) {
  auto hello = ClientHello("x.example.test");
  auto good = Protect(1, CryptoFrame(hello, 0, hello.size()), 0);
  std::vector<uint8_t> short_header = good;
  short_header[0] = 0x40;
  std::vector<uint8_t> other_version = good;
  other_version[4] = 9;
  std::vector<uint8_t> cut(good.begin(), good.begin() + 60);
  std::vector<uint8_t> stream_frame = {0x08, 0x00, 0x01, 'a'};
  struct {
    const char* name;
    std::vector<uint8_t> d;
  } cases[] = {
      {"BadTag", Protect(1, CryptoFrame(hello, 0, hello.size()), 0, true)},
      {"ShortHeader", short_header},
      {"OtherVersion", other_version},
      {"Truncated", cut},
      {"StreamFrame", Protect(1, stream_frame, 0)},
      {"Dns", {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"Empty", {}},
  };
  for (const auto& c : cases) {
    Sniffed s;
    EXPECT_EQ(SniffQuic(c.d, &s), SniffStatus::kNotThis) << c.name;
  }
}

TEST(QuicSniff, RealClientInitial) {
  // The test is skipped when gtlsclient is not on the PATH.
  if (std::system("command -v gtlsclient >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "ngtcp2-client is not installed";
  uint16_t port = 0;
  // The client is pointed at this socket's port, so its first datagrams arrive here.
  int fd = Listen(SOCK_DGRAM, &port);
  ASSERT_GE(fd, 0);
  SetTimeout(fd, 5000);
  TempDir dir;
  // "localhost" is a name, so the client sends it as the server name; nothing answers it, and
  // the handshake times out after a second.
  Process client({"gtlsclient", "-q", "--handshake-timeout=1s", "localhost", std::to_string(port)},
                 dir.path() + "/client.log");
  ASSERT_TRUE(client.ok());
  QuicSniffer q;
  Sniffed s;
  SniffStatus st = SniffStatus::kNeedMore;
  uint8_t buf[65536];
  // Each received datagram is fed in until the sniffer stops asking for more. A receive error or
  // timeout ends the loop, leaving the last status in st.
  while (st == SniffStatus::kNeedMore) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    st = q.Feed(std::span<const uint8_t>(buf, size_t(n)), &s);
  }
  ::close(fd);
  // On failure the client's log is printed with the assertion.
  ASSERT_EQ(st, SniffStatus::kFound) << ReadFile(dir.path() + "/client.log");
  EXPECT_EQ(s.protocol, "quic");
  EXPECT_EQ(s.domain, "localhost");
}

// Sends one datagram to 127.0.0.1:port through a SOCKS UDP association; true when it echoes.
bool EchoesThroughSocks(uint16_t socks, uint16_t port, const std::vector<uint8_t>& payload) {
  sockaddr_in relay{};
  int fd = UdpAssociate(socks, &relay);
  if (fd < 0) return false;
  int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SetTimeout(u, 1000);
  std::vector<uint8_t> d = {0, 0, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)};
  d.insert(d.end(), payload.begin(), payload.end());
  ::sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
  uint8_t buf[65536];
  ssize_t n = ::recv(u, buf, sizeof buf, 0);
  ::close(u);
  ::close(fd);
  // The reply is compared with the length of the whole sent datagram, header included. When the
  // datagram is dropped, recv waits out the timeout and returns -1.
  return n == ssize_t(d.size());
}

TEST(QuicSniff, RoutesByProtocolAndName) {
  UdpEcho echo;
  uint16_t socks = FreePort();
  // This instance sniffs QUIC with routeOnly and has a single full: rule that sends one name to
  // the blackhole outbound.
  auto inst = New(fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"tag":"in","protocol":"socks","listen":"127.0.0.1",)"
      R"("port":{},"settings":{{"auth":"noauth","udp":true}},)"
      R"("sniffing":{{"enabled":true,"destOverride":["quic"],"routeOnly":true}}}}],)"
      R"("outbounds":[{{"tag":"direct","protocol":"freedom"}},{{"tag":"block","protocol":"blackhole"}}],)"
      R"("routing":{{"rules":[{{"type":"field","domain":["full:blocked.example.test"],"outboundTag":"block"}}]}}}})",
      socks));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  ASSERT_TRUE((*inst)->Start().ok());
  auto initial = [](const std::string& name) {
    auto hello = ClientHello(name);
    return Protect(1, CryptoFrame(hello, 0, hello.size()), 0);
  };
  // Plain datagrams and QUIC to an allowed name go through; the blocked name does not.
  EXPECT_TRUE(EchoesThroughSocks(socks, echo.port(), {1, 2, 3, 4}));
  // The datagram's target is an IP address, so the name can only come from the sniffed Initial.
  EXPECT_TRUE(EchoesThroughSocks(socks, echo.port(), initial("fine.example.test")));
  EXPECT_FALSE(EchoesThroughSocks(socks, echo.port(), initial("blocked.example.test")));
  (*inst)->Close();
  // By protocol: QUIC to the echo's port is blocked, anything else is not.
  UdpEcho echo2;
  uint16_t socks2 = FreePort();
  // This instance has no domain rule; it blocks by the sniffed protocol alone.
  auto inst2 = New(fmt::format(
      R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"tag":"in","protocol":"socks","listen":"127.0.0.1",)"
      R"("port":{},"settings":{{"auth":"noauth","udp":true}},)"
      R"("sniffing":{{"enabled":true,"destOverride":["quic"]}}}}],)"
      R"("outbounds":[{{"tag":"direct","protocol":"freedom"}},{{"tag":"block","protocol":"blackhole"}}],)"
      R"("routing":{{"rules":[{{"type":"field","protocol":["quic"],"outboundTag":"block"}}]}}}})",
      socks2));
  ASSERT_TRUE(inst2.ok()) << inst2.error().message();
  ASSERT_TRUE((*inst2)->Start().ok());
  // Plain bytes are not recognised as QUIC, so the protocol rule does not apply to them.
  EXPECT_TRUE(EchoesThroughSocks(socks2, echo2.port(), {9, 9, 9}));
  EXPECT_FALSE(EchoesThroughSocks(socks2, echo2.port(), initial("any.example.test")));
  (*inst2)->Close();
}

}  // namespace
}  // namespace orv::core
