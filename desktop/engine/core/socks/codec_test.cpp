/*
 * Table tests of the SOCKS5 codec and of both address forms. Each well-formed case is parsed and
 * checked for its host and port and for how many bytes it used. It is then written back and
 * compared with the input bytes. Every strict prefix of a valid block must give kNeedMore, and
 * malformed input must give kBad. Names longer than the one-byte length are checked to be refused
 * by every writer.
 */
#include <gtest/gtest.h>

#include "core/socks/socks.h"

namespace orv::core {
namespace {

// Turns a string, embedded NULs included, into the byte vector the parsers take.
std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Socks, RequestParsing) {
  struct Case {
    std::string bytes;
    socks::Parse want;
    std::string dest;
  } cases[] = {
      {std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10), socks::Parse::kOk,
       "127.0.0.1:80"},
      {std::string("\x05\x01\x00\x03\x08"
                   "a.b.test"
                   "\x01\xbb",
                   15),
       socks::Parse::kOk, "a.b.test:443"},
      {std::string("\x05\x01\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x00\x35", 3),
       socks::Parse::kOk, "[::1]:53"},
      {std::string("\x05\x01\x00\x03\x08"
                   "a.b",
                   8),
       socks::Parse::kNeedMore, ""},
      {std::string("\x05\x01", 2), socks::Parse::kNeedMore, ""},
      {std::string("\x04\x01\x00\x01", 4), socks::Parse::kBad, ""},
      {std::string("\x05\x01\x01\x01", 4), socks::Parse::kBad, ""},
      {std::string("\x05\x01\x00\x02\x00", 5), socks::Parse::kBad, ""},
      {std::string("\x05\x01\x00\x03\x00\x00\x50", 7), socks::Parse::kBad, ""},
      {std::string("\x05\x01\x00\x03\x03"
                   "a\0b"
                   "\x00\x50",
                   10),
       socks::Parse::kBad, ""},
  };
  // Faults covered: version 4, a reserved byte of 1, type code 2 (a VLESS code, unknown to SOCKS),
  // a zero-length name and a name holding a NUL.
  for (const auto& c : cases) {
    uint8_t cmd = 0;
    Destination d;
    size_t used = 0;
    auto bytes = B(c.bytes);
    EXPECT_EQ(socks::ParseRequest(bytes, &cmd, &d, &used), c.want) << c.dest;
    if (c.want == socks::Parse::kOk) {
      EXPECT_EQ(d.HostPort(), c.dest);
      EXPECT_EQ(used, bytes.size());
      // Writing the parsed command and destination back must give the exact input, so parse and
      // write agree byte for byte.
      EXPECT_EQ(socks::Request(cmd, d), bytes);
    }
  }
}

TEST(Socks, GreetingAuthAndUdp) {
  std::vector<uint8_t> methods;
  size_t used = 0;
  // Two methods are announced and both present, giving {0, 2}. "\x05\x03\x00" announces three but
  // carries one, so it needs more.
  EXPECT_EQ(socks::ParseGreeting(B(std::string("\x05\x02\x00\x02", 4)), &methods, &used),
            socks::Parse::kOk);
  EXPECT_EQ(methods, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(socks::ParseGreeting(B(std::string("\x05\x00", 2)), &methods, &used),
            socks::Parse::kBad);
  EXPECT_EQ(socks::ParseGreeting(B(std::string("\x05\x03\x00", 3)), &methods, &used),
            socks::Parse::kNeedMore);
  std::string user, pass;
  // Version 1, user length 2 "us", password length 3 "pwd": 1 + 1 + 2 + 1 + 3 = 8 bytes.
  EXPECT_EQ(socks::ParseAuth(B(std::string("\x01\x02us\x03pwd", 8)), &user, &pass, &used),
            socks::Parse::kOk);
  EXPECT_EQ(user + "/" + pass, "us/pwd");
  EXPECT_EQ(socks::ParseAuth(B(std::string("\x01\x00\x00", 3)), &user, &pass, &used),
            socks::Parse::kBad);
  EXPECT_EQ(socks::ParseAuth(B(std::string("\x01\x02u", 3)), &user, &pass, &used),
            socks::Parse::kNeedMore);
  // frag starts at 9 so the test shows ParseUdp really writes it.
  uint8_t frag = 9;
  Destination d;
  size_t hdr = 0;
  auto pkt = B(std::string("\x00\x00\x00\x01\xc0\x00\x02\x01\x00\x35payload", 17));
  ASSERT_EQ(socks::ParseUdp(pkt, &frag, &d, &hdr), socks::Parse::kOk);
  EXPECT_EQ(frag, 0);
  EXPECT_EQ(d.String(), "udp:192.0.2.1:53");
  // The header is 3 bytes of RSV/FRAG, then type 1, four address bytes and two port bytes: 3 + 1 +
  // 4 + 2 = 10.
  EXPECT_EQ(hdr, 10u);
  EXPECT_EQ(socks::UdpHeader(d), std::vector<uint8_t>(pkt.begin(), pkt.begin() + 10));
  // A cut datagram is kBad, unlike a cut stream request.
  EXPECT_EQ(socks::ParseUdp(B(std::string("\x00\x00\x00\x01\xc0", 5)), &frag, &d, &hdr),
            socks::Parse::kBad);
}

// The two address forms on the wire: SOCKS5's (also Trojan's and Shadowsocks') and VLESS's (also
// VMess's), whose type codes differ and whose port comes first.
TEST(Address, BothFormsWriteAndReadBack) {
  std::string name = "a.b.test";
  std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  struct Case {
    std::string dest;
    std::string socks, vless;
  } cases[] = {
      {"192.0.2.1:53", std::string("\x01\xc0\x00\x02\x01\x00\x35", 7),
       std::string("\x00\x35\x01\xc0\x00\x02\x01", 7)},
      {"[2001:db8::1]:443", "\x04" + v6 + "\x01\xbb", std::string("\x01\xbb\x03", 3) + v6},
      {"a.b.test:80", "\x03\x08" + name + std::string("\x00\x50", 2),
       std::string("\x00\x50\x02\x08", 4) + name},
  };
  // Splits "host:port" at the last colon and strips brackets from an IPv6 host.
  for (const auto& c : cases) {
    auto colon = c.dest.rfind(':');
    std::string host = c.dest.substr(0, colon);
    if (host.front() == '[') host = host.substr(1, host.size() - 2);
    Destination d{Network::kTcp, Address::Parse(host),
                  uint16_t(std::stoi(c.dest.substr(colon + 1)))};
    for (auto [form, want] :
         {std::pair{kSocksAddress, c.socks}, std::pair{kVlessAddress, c.vless}}) {
      // out starts with one byte, so the check shows PutAddress appends and does not overwrite.
      std::vector<uint8_t> out{9};  // written after what is there
      ASSERT_TRUE(PutAddress(out, d, form)) << c.dest;
      EXPECT_EQ(out, B("\x09" + want)) << c.dest;
      Destination back;
      size_t used = 0;
      // Trailing bytes after the block must be left alone: used has to equal the block's own
      // length.
      auto bytes = B(want + "rest");
      ASSERT_EQ(ParseAddress(bytes, form, &back, &used), ProtoParse::kOk) << c.dest;
      EXPECT_EQ(back.HostPort(), c.dest);
      EXPECT_EQ(used, want.size()) << c.dest;
      for (size_t n = 0; n < want.size(); ++n)
        EXPECT_EQ(ParseAddress(std::span(bytes).first(n), form, &back, &used),
                  ProtoParse::kNeedMore)
            << c.dest << " cut at " << n;
    }
  }
  // A name fills its one-byte length at most: a longer one is refused, never cut.
  for (size_t len : {255, 256, 1000}) {
    // Builds a name of exactly len bytes. A name that fits takes type + length + name + 2 port
    // bytes, so 255 gives 259.
    Destination d{Network::kTcp, Address::Parse(std::string(len - 5, 'x') + ".test"), 80};
    for (auto form : {kSocksAddress, kVlessAddress}) {
      std::vector<uint8_t> out;
      EXPECT_EQ(PutAddress(out, d, form), len <= 255) << len;
      EXPECT_EQ(out.size(), len <= 255 ? len + 4 : 0) << len;
    }
    EXPECT_EQ(socks::Request(socks::kConnect, d).has_value(), len <= 255) << len;
    EXPECT_EQ(socks::UdpHeader(d).has_value(), len <= 255) << len;
  }
  Destination far{Network::kTcp, Address::Parse(std::string(300, 'x')), 80};
  EXPECT_EQ(socks::Reply(socks::kSucceeded, far),
            B(std::string("\x05\x01\x00\x01\0\0\0\0\0\0", 10)));
}

}  // namespace
}  // namespace orv::core
