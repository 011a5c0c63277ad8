// Codecs and settings of the proxy-protocol outbounds: what create refuses, the decoders of
// server bytes on damaged and split input, and the transports' framing.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/protocol/protocols.h"
#include "core/transport/httpupgrade.h"
#include "core/transport/transport.h"
#include "core/transport/ws.h"

namespace orv::core {
namespace {

// No inbounds are needed, because New validates the outbound when it creates the instance.
std::string WithOutbound(const std::string& out) {
  return fmt::format(R"({{"inbounds":[],"outbounds":[{}]}})", out);
}

// user_extra is appended inside the user object and outer_extra after settings in the outbound
// object, so each must begin with a comma or be empty.
std::string Vless(const std::string& user_extra, const std::string& outer_extra) {
  return fmt::format(
      R"({{"protocol":"vless","settings":{{"vnext":[{{"address":"example.test","port":443,)"
      R"("users":[{{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"{}}}]}}]}}{}}})",
      user_extra, outer_extra);
}

// Each expected error is matched as a substring, so the cases pin down the message and the config
// path of the refused member, not the whole text.
TEST(ProxyConfig, CreateAcceptsOrRefuses) {
  struct Case {
    const char* what;
    std::string outbound;
    const char* error;  // "" when create must succeed
  } cases[] = {
      {"plain", Vless("", ""), ""},
      {"mux enabled is accepted", Vless("", R"(,"mux":{"enabled":true,"concurrency":8})"), ""},
      {"empty flow", Vless(R"(,"flow":"")", ""), ""},
      {"vision needs tls or reality", Vless(R"(,"flow":"xtls-rprx-vision")", ""),
       "needs network \"tcp\" with security"},
      {"vision over tls",
       Vless(R"(,"flow":"xtls-rprx-vision")", R"(,"streamSettings":{"security":"tls"})"), ""},
      {"vision over ws",
       Vless(R"(,"flow":"xtls-rprx-vision-udp443")",
             R"(,"streamSettings":{"network":"ws","security":"tls"})"),
       "needs network"},
      {"other flow", Vless(R"(,"flow":"xtls-rprx-direct")", ""), "unsupported flow"},
      {"encryption", Vless(R"(,"encryption":"aes")", ""), "unsupported encryption"},
      {"reality without a key",
       Vless("", R"(,"streamSettings":{"security":"reality","realitySettings":{}})"),
       "publicKey must be 32 bytes"},
      {"reality",
       Vless(R"(,"flow":"xtls-rprx-vision")",
             R"(,"streamSettings":{"security":"reality","realitySettings":{"serverName":"a.test",)"
             R"("fingerprint":"firefox","publicKey":"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw",)"
             R"("shortId":"0123","spiderX":"/x","show":false}})"),
       ""},
      {"reality without settings", Vless("", R"(,"streamSettings":{"security":"reality"})"),
       "realitySettings: is required"},
      {"reality bad short id",
       Vless("", R"(,"streamSettings":{"security":"reality","realitySettings":{)"
                 R"("publicKey":"B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw","shortId":"abc"}})"),
       "shortId must be up to 16 hex digits"},
      {"unknown fingerprint",
       Vless("",
             R"(,"streamSettings":{"security":"tls","tlsSettings":{"fingerprint":"netscape"}})"),
       "unknown fingerprint"},
      {"kcp", Vless("", R"(,"streamSettings":{"network":"kcp"})"), "unsupported transport"},
      {"settings of an unused transport",
       Vless("", R"(,"streamSettings":{"network":"tcp","grpcSettings":{}})"), ""},
      {"tls with every known member",
       Vless(
           "",
           R"(,"streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"a.test",)"
           R"("alpn":["h2","http/1.1"],"allowInsecure":false,"fingerprint":"chrome","show":false},)"
           R"("wsSettings":{"path":"/p?ed=2048","headers":{"Host":"h.test"}}})"),
       ""},
      {"unknown tls member",
       Vless("", R"(,"streamSettings":{"security":"tls","tlsSettings":{"foo":1}})"),
       "tlsSettings.foo: is not supported"},
      {"bad pin",
       Vless(
           "",
           R"(,"streamSettings":{"security":"tls","tlsSettings":{"pinnedPeerCertificateChainSha256":["abc"]}})"),
       "not a base64 SHA-256"},
      {"client certificates",
       Vless(
           "",
           R"(,"streamSettings":{"security":"tls","tlsSettings":{"certificates":[{"certificateFile":"x"}]}})"),
       "client certificates"},
      {"sockopt checked by the core's loader",
       Vless("", R"(,"streamSettings":{"sockopt":{"tcpKeepAliveIdle":"x"}})"),
       "outbounds[0].streamSettings.sockopt.tcpKeepAliveIdle"},
      {"header injection in ws headers",
       Vless("",
             R"(,"streamSettings":{"network":"ws","wsSettings":{"headers":{"X":"a\r\nB: c"}}})"),
       "bad header"},
      {"bad uuid",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"a.test","port":1,"users":[{"id":"nope"}]}]}})",
       "not a UUID"},
      {"no port",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"a.test","password":"p"}]}})",
       "a server port is required"},
      {"two servers",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"a.test","port":1,"password":"p"},{"address":"b.test","port":1,"password":"p"}]}})",
       "only one server"},
      {"stream cipher",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"a.test","port":1,"method":"aes-128-cfb","password":"p"}]}})",
       "unsupported method"},
      {"ss 2022",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"a.test","port":1,"method":"2022-blake3-aes-128-gcm","password":"p"}]}})",
       "unsupported method"},
      {"vmess auto",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"a.test","port":1,"users":[{"id":"b831381d6324-4d53-ad4f-8cda48b30811"}]}]}})",
       "not a UUID"},
      {"vmess security",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"a.test","port":1,"users":[{"id":"b831381d63244d53ad4f8cda48b30811","security":"aes-128-cfb"}]}]}})",
       "unsupported security"},
      {"vmess zero",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"a.test","port":1,"users":[{"id":"b831381d63244d53ad4f8cda48b30811","security":"zero"}]}]}})",
       ""},
      {"vmess ok",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"a.test","port":1,"users":[{"id":"b831381d63244d53ad4f8cda48b30811","alterId":0,"security":"auto"}]}]}})",
       ""},
      // "level" and "email" go with the user: inside "users" for VLESS and VMess, in the server
      // entry for Trojan and Shadowsocks; anything else is refused with its path.
      {"users' level and email",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"a.test","port":1,"users":[{"id":"b831381d63244d53ad4f8cda48b30811","level":1,"email":"u@a.test"}]}]}})",
       ""},
      {"level beside the users",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"a.test","port":1,"level":1,"users":[{"id":"b831381d63244d53ad4f8cda48b30811"}]}]}})",
       "outbounds[0].settings.vnext[0].level"},
      {"unknown member of a user",
       R"({"protocol":"vmess","settings":{"vnext":[{"address":"a.test","port":1,"users":[{"id":"b831381d63244d53ad4f8cda48b30811","x":1}]}]}})",
       "outbounds[0].settings.vnext[0].users[0].x"},
      {"no user",
       R"({"protocol":"vless","settings":{"vnext":[{"address":"a.test","port":1,"users":[]}]}})",
       "one user is required"},
      {"trojan level and email",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"a.test","port":1,"password":"p","level":1,"email":"u@a.test"}]}})",
       ""},
      {"trojan without password",
       R"({"protocol":"trojan","settings":{"servers":[{"address":"a.test","port":1}]}})",
       "outbounds[0].settings.servers[0].password: a password is required"},
      {"shadowsocks without password",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"a.test","port":1,"method":"aes-128-gcm","email":"u@a.test"}]}})",
       "outbounds[0].settings.servers[0].password: a password is required"},
      {"unknown member of a shadowsocks server",
       R"({"protocol":"shadowsocks","settings":{"servers":[{"address":"a.test","port":1,"method":"aes-128-gcm","password":"p","x":1}]}})",
       "outbounds[0].settings.servers[0].x"},
  };
  // Cases run one after another on fresh instances; any instance that was created is closed before
  // the next case.
  for (const Case& c : cases) {
    auto r = New(WithOutbound(c.outbound));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << (r.ok() ? "" : r.error().message());
    } else {
      // ASSERT here stops the test, because the next line reads r.error(), which needs a failed
      // result.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_NE(r.error().message().find(c.error), std::string::npos)
          << c.what << ": " << r.error().message();
    }
    if (r.ok()) (*r)->Close();
  }
}

// The ed query parameter is removed from the path and becomes early_data, while x=1 stays. A Host
// header is matched in lowercase too: it moves to host and leaves the headers, so only X-K
// remains.
TEST(StreamConfig, WebSocketPathAndHost) {
  auto st = jsonx::ParseObject(
      R"({"network":"ws","wsSettings":{"path":"/a?x=1&ed=2048","headers":{"host":"h.test","X-K":"v"}}})");
  ASSERT_TRUE(st.ok());
  auto sc = ParseStreamConfig(*st, "s");
  ASSERT_TRUE(sc.ok()) << sc.error().message();
  EXPECT_EQ(sc->path, "/a?x=1");
  EXPECT_EQ(sc->early_data, 2048);
  EXPECT_EQ(sc->host, "h.test");
  ASSERT_EQ(sc->headers.size(), 1u);
  EXPECT_EQ(sc->headers[0].first, "X-K");
  // The aliases are normalised: network raw becomes tcp and an empty security becomes none.
  auto raw = jsonx::ParseObject(R"({"network":"raw","security":""})");
  auto rc = ParseStreamConfig(*raw, "s");
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(rc->network, "tcp");
  EXPECT_EQ(rc->security, "none");
}

// A single certificate hashes to its plain SHA-256. For two, the chain hash is SHA-256 over the
// two 32-byte hashes joined (64 bytes), so order matters.
TEST(ChainHash, FoldsCertificateHashes) {
  std::vector<uint8_t> a = {1, 2, 3}, b = {4, 5};
  auto one = ChainHash({a});
  EXPECT_EQ(pcrypto::Bytes(one.begin(), one.end()), pcrypto::Sha256(a));
  pcrypto::Bytes both = pcrypto::Sha256(a), hb = pcrypto::Sha256(b);
  both.insert(both.end(), hb.begin(), hb.end());
  auto two = ChainHash({a, b});
  EXPECT_EQ(pcrypto::Bytes(two.begin(), two.end()), pcrypto::Sha256(both));
}

// Feeds the decoder one slice at a time, as bytes arrive from a socket.
ProtoParse FeedSplit(Decoder& d, const std::vector<uint8_t>& in, size_t step,
                     std::vector<uint8_t>& out) {
  // buf keeps whatever the decoder has not consumed. Each slice is appended, used bytes are
  // erased, and the rest waits for more input, just as a socket reader would.
  std::vector<uint8_t> buf;
  for (size_t i = 0; i < in.size(); i += step) {
    // std::min keeps the last slice inside the input. With 10 bytes and step 7, the slices are
    // bytes 0 to 6 and 7 to 9.
    buf.insert(buf.end(), in.begin() + long(i), in.begin() + long(std::min(in.size(), i + step)));
    size_t used = 0;
    ProtoParse p = d.Feed(buf, &used, out);
    // kBad ends the feed at once; later slices are never offered.
    if (p == ProtoParse::kBad) return p;
    buf.erase(buf.begin(), buf.begin() + long(used));
  }
  // kOk only when every byte was consumed; leftover bytes mean a chunk was still incomplete.
  return buf.empty() ? ProtoParse::kOk : ProtoParse::kNeedMore;
}

TEST(Shadowsocks, ChunksRoundTripSplitAndDamaged) {
  for (auto kind : {pcrypto::AeadKind::kAes128Gcm, pcrypto::AeadKind::kAes256Gcm,
                    pcrypto::AeadKind::kChacha20Poly1305}) {
    auto key = shadowsocks::MasterKey(kind, "pw");
    auto enc = shadowsocks::NewEncoder(kind, key);
    std::vector<uint8_t> plain(40000), wire;
    // The pattern i * 13 truncated to a byte makes a chunk that is dropped, repeated or misplaced
    // show up as a mismatch.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 13);
    // Two Encode calls, 5 bytes and then 39995, with the second spanning several 16 KiB chunks.
    // Decoding must rejoin them into the original 40000 bytes.
    enc->Encode(std::span(plain).first(5), wire);
    enc->Encode(std::span(plain).subspan(5), wire);  // spans several 16 KiB chunks
    // The steps run from single bytes up to the whole wire, covering slices that split the salt,
    // the length fields and the tags.
    for (size_t step : {size_t(1), size_t(7), size_t(1000), wire.size()}) {
      auto dec = shadowsocks::NewDecoder(kind, key);
      std::vector<uint8_t> out;
      EXPECT_EQ(FeedSplit(*dec, wire, step, out), ProtoParse::kOk);
      EXPECT_EQ(out, plain) << "step " << step;
    }
    // In Shadowsocks AEAD the salt is as long as the key. Byte 0 alters the salt and so the
    // derived subkey, KeySize + 1 lands in the first encrypted length, and the last byte is in the
    // final tag; each must give kBad.
    for (size_t at : {size_t(0), pcrypto::KeySize(kind) + 1, wire.size() - 1}) {
      auto damaged = wire;
      damaged[at] ^= 0x40;
      auto dec = shadowsocks::NewDecoder(kind, key);
      std::vector<uint8_t> out;
      EXPECT_EQ(FeedSplit(*dec, damaged, 512, out), ProtoParse::kBad) << "byte " << at;
    }
    // A UDP packet carries its destination inside the sealed payload, so opening it must return
    // both the address and the 40000-byte data.
    Destination d{Network::kUdp, Address::Parse("198.51.100.7"), 53};
    auto pkt = shadowsocks::SealPacket(kind, key, d, plain).value();
    auto back = shadowsocks::OpenPacket(kind, key, std::span(pkt).first(pkt.size()));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->addr.HostPort(), "198.51.100.7:53");
    EXPECT_EQ(back->data, plain);
    // A key from another password, or a packet cut to 20 bytes, must both fail to open rather than
    // yield data.
    EXPECT_FALSE(
        shadowsocks::OpenPacket(kind, shadowsocks::MasterKey(kind, "other"), pkt).has_value());
    EXPECT_FALSE(shadowsocks::OpenPacket(kind, key, std::span(pkt).first(20)).has_value());
  }
}

TEST(Shadowsocks, PasswordKeyIsBytesToKey) {
  // EVP_BytesToKey(MD5): the first 16 bytes are MD5 of the password.
  auto k = shadowsocks::MasterKey(pcrypto::AeadKind::kAes256Gcm, "pw");
  auto m = pcrypto::Md5(pcrypto::View("pw"));
  ASSERT_EQ(k.size(), 32u);
  EXPECT_TRUE(std::equal(m.begin(), m.end(), k.begin()));
  // The second 16 bytes are MD5 of the first block followed by the password again. The two blocks
  // make the 32 bytes that AES-256-GCM needs.
  pcrypto::Bytes second(m);
  second.push_back('p');
  second.push_back('w');
  auto m2 = pcrypto::Md5(second);
  EXPECT_TRUE(std::equal(m2.begin(), m2.end(), k.begin() + 16));
}

// Layout: a version byte that must be 0, an addons length, that many addon bytes to skip, then
// data. In {0, 2, 9, 9, 'x'} the two 9s are skipped and only x is output.
TEST(Vless, ResponseHeader) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    ProtoParse want;
    std::vector<uint8_t> data;
  } cases[] = {
      {"no addons", {0, 0, 'h', 'i'}, ProtoParse::kOk, {'h', 'i'}},
      {"addons skipped", {0, 2, 9, 9, 'x'}, ProtoParse::kOk, {'x'}},
      {"partial addons", {0, 3, 9}, ProtoParse::kNeedMore, {}},
      {"one byte", {0}, ProtoParse::kNeedMore, {}},
      {"wrong version", {1, 0, 'x'}, ProtoParse::kBad, {}},
  };
  for (const Case& c : cases) {
    auto d = vless::NewResponseDecoder();
    std::vector<uint8_t> out;
    size_t used = 0;
    EXPECT_EQ(d->Feed(c.in, &used, out), c.want) << c.what;
    EXPECT_EQ(out, c.data) << c.what;
  }
  // Expected bytes: version 0, the 16 UUID bytes, addons length 0, command 1, port 443 big-endian
  // as 0x01 0xbb, address type 2 for a domain, length 12, then the name.
  auto h = vless::RequestHeader(*ParseUuid("b831381d-6324-4d53-ad4f-8cda48b30811"), false,
                                Destination{Network::kTcp, Address::Parse("example.test"), 443});
  std::vector<uint8_t> want = {0,    0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d,
                               0x53, 0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08,
                               0x11, 0,    1,    0x01, 0xbb, 2,    12};
  std::string name = "example.test";
  want.insert(want.end(), name.begin(), name.end());
  EXPECT_EQ(h, want);
}

TEST(Trojan, RequestAndUdpPackets) {
  auto h =
      trojan::RequestHeader("pw", true, Destination{Network::kUdp, Address::Parse("192.0.2.1"), 53})
          .value();
  // The header starts with the SHA-224 of the password as 56 lowercase hex characters.
  std::string hex(h.begin(), h.begin() + 56);
  EXPECT_EQ(hex, pcrypto::Hex(pcrypto::Sha224(pcrypto::View("pw"))));
  std::vector<uint8_t> rest(h.begin() + 56, h.end());
  EXPECT_EQ(rest, (std::vector<uint8_t>{'\r', '\n', 3, 1, 192, 0, 2, 1, 0, 53, '\r', '\n'}));
  // UDP packet layout: address type, address, port, a 2-byte payload length, CRLF, then the
  // payload. In ipv4, length 2 covers ok, so used is all 13 bytes.
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    ProtoParse want;
  } cases[] = {
      {"ipv4", {1, 192, 0, 2, 1, 0, 53, 0, 2, '\r', '\n', 'o', 'k'}, ProtoParse::kOk},
      {"domain", {3, 1, 'a', 0, 53, 0, 0, '\r', '\n'}, ProtoParse::kOk},
      {"short payload", {1, 192, 0, 2, 1, 0, 53, 0, 5, '\r', '\n', 'o'}, ProtoParse::kNeedMore},
      {"no CRLF", {1, 192, 0, 2, 1, 0, 53, 0, 2, 'x', 'y', 'o', 'k'}, ProtoParse::kBad},
      {"bad address type", {7, 0, 0}, ProtoParse::kBad},
      {"empty domain", {3, 0, 0, 53}, ProtoParse::kBad},
  };
  // off and used are reported but not checked for incomplete or bad input; only kOk cases compare
  // used with the input size.
  for (const Case& c : cases) {
    Destination from;
    size_t off = 0, used = 0;
    EXPECT_EQ(trojan::ParseUdpPacket(c.in, &from, &off, &used), c.want) << c.what;
    if (c.want == ProtoParse::kOk) {
      EXPECT_EQ(used, c.in.size()) << c.what;
    }
  }
}

// 0x82 is FIN plus the binary opcode. A length byte of 126 announces 16 more bits and 127
// announces 64. Per RFC 6455, server frames must not be masked, control frames must be final and
// at most 125 bytes, and the 64-bit length must have its top bit clear.
TEST(WebSocket, FrameHeaders) {
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    ws::FrameParse want;
    uint64_t length;
  } cases[] = {
      {"small binary", {0x82, 5}, ws::FrameParse::kOk, 5},
      {"16-bit length", {0x82, 126, 0x01, 0x00}, ws::FrameParse::kOk, 256},
      {"64-bit length", {0x82, 127, 0, 0, 0, 1, 0, 0, 0, 0}, ws::FrameParse::kOk, 1ull << 32},
      {"length incomplete", {0x82, 127, 0, 0}, ws::FrameParse::kNeedMore, 0},
      {"one byte", {0x82}, ws::FrameParse::kNeedMore, 0},
      {"masked from a server", {0x82, 0x85, 1, 2, 3, 4}, ws::FrameParse::kBad, 0},
      {"reserved bits", {0xc2, 1}, ws::FrameParse::kBad, 0},
      {"unknown opcode", {0x83, 0}, ws::FrameParse::kBad, 0},
      {"long ping", {0x89, 126, 0, 200}, ws::FrameParse::kBad, 0},
      {"fragmented close", {0x08, 0}, ws::FrameParse::kBad, 0},
      {"top bit of length", {0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}, ws::FrameParse::kBad, 0},
  };
  for (const Case& c : cases) {
    ws::FrameHeader h;
    EXPECT_EQ(ws::ParseFrameHeader(c.in, &h), c.want) << c.what;
    if (c.want == ws::FrameParse::kOk) {
      EXPECT_EQ(h.length, c.length) << c.what;
    }
  }
  // Returned sizes: 70000 needs the 64-bit form, 2 + 8 + 4 mask = 14; 200 needs the 16-bit form, 2
  // + 2 + 4 = 8; 125 fits in the first byte, 2 + 4 = 6. Fourteen bytes is the largest header.
  uint8_t out[14], mask[4] = {1, 2, 3, 4};
  EXPECT_EQ(ws::PutClientHeader(out, 2, 70000, mask), 14u);
  EXPECT_EQ(ws::PutClientHeader(out, 2, 200, mask), 8u);
  EXPECT_EQ(ws::PutClientHeader(out, 2, 125, mask), 6u);
}

// A 404 still parses as kOk with its status, so judging the status is left to the caller; only
// malformed or endless heads are kBad.
TEST(HttpUpgrade, ResponseHeads) {
  struct Case {
    const char* what;
    std::string in;
    HeadParse want;
    int status;
  } cases[] = {
      {"switching",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nrest",
       HeadParse::kOk, 101},
      {"no reason", "HTTP/1.1 101\r\n\r\n", HeadParse::kOk, 101},
      {"refused", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", HeadParse::kOk, 404},
      {"incomplete", "HTTP/1.1 101 Switching", HeadParse::kNeedMore, 0},
      {"not http", "SSH-2.0-x\r\n\r\n", HeadParse::kBad, 0},
      {"header without colon", "HTTP/1.1 101 OK\r\nbroken\r\n\r\n", HeadParse::kBad, 0},
      {"endless head", "HTTP/1.1 101 OK\r\n" + std::string(20000, 'a'), HeadParse::kBad, 0},
  };
  for (const Case& c : cases) {
    HttpHead h;
    size_t used = 0;
    EXPECT_EQ(ParseResponseHead(c.in, &h, &used), c.want) << c.what;
    if (c.want == HeadParse::kOk) {
      EXPECT_EQ(h.status, c.status) << c.what;
    }
  }
  HttpHead h;
  size_t used = 0;
  // Header names are matched in lowercase and values are trimmed of surrounding spaces. used
  // points just past the blank line, so xyz stays for the stream.
  std::string in = "HTTP/1.1 101 OK\r\nUPGRADE:  websocket \r\n\r\nxyz";
  ASSERT_EQ(ParseResponseHead(in, &h, &used), HeadParse::kOk);
  EXPECT_EQ(h.headers["upgrade"], "websocket");
  EXPECT_EQ(in.substr(used), "xyz");
}

}  // namespace
}  // namespace orv::core
