// The codec stream over a scripted inner stream: server bytes of every codec split at every
// byte boundary, read through small and large buffers, large streams, truncated and damaged
// input; the request header leaving with the first data, alone after the wait, or before an
// early half-close; and when the stream offers its inner socket for splice.
#include <gtest/gtest.h>

#include <deque>

#include "core/protocol/protocols.h"

namespace orv::core {
namespace {

using namespace std::chrono_literals;
using pcrypto::Bytes;

// Hands out scripted reads (each cut to the caller's buffer), then eof; records writes.
class Scripted : public Stream {
 public:
  // Each scripted chunk may be served over several reads, because a read is cut to the caller's
  // buffer: a 10-byte chunk read through a 4-byte buffer comes out as 4, 4 and 2 bytes before the
  // next chunk starts.
  explicit Scripted(std::deque<Bytes> reads) : reads_(std::move(reads)) {}
  // Empty chunks are skipped, so a cut at 0 in SplitAtEveryByte never yields a zero-byte read that
  // succeeds. Once the queue is drained every read ends with eof, which the codec stream reports
  // as connection_reset when part of a unit still waits.
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    ec = {};
    while (!reads_.empty() && reads_.front().empty()) reads_.pop_front();
    if (reads_.empty()) {
      ec = asio::error::eof;
      co_return 0;
    }
    Bytes& f = reads_.front();
    size_t n = std::min(b.size(), f.size());
    std::memcpy(b.data(), f.data(), n);
    f.erase(f.begin(), f.begin() + long(n));
    ++reads;
    co_return n;
  }
  // Each write is kept as its own entry, so tests can count writes and tell whether the header
  // left together with the data.
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    ec = {};
    auto* p = static_cast<const uint8_t*>(b.data());
    writes.emplace_back(p, p + b.size());
    co_return;
  }
  // Shutdown is recorded as a marker among the writes, which keeps its order relative to them;
  // plain_of drops the marker again before decoding.
  void ShutdownWrite() override { writes.push_back(Bytes{'E', 'O', 'F'}), shut = true; }
  void Close() override {}
  // Fixed descriptors let a test tell whether the codec stream passes the inner socket through (42
  // or 43) or refuses splice (-1).
  int SpliceReadFd() override { return 42; }
  int SpliceWriteFd() override { return 43; }

  std::vector<Bytes> writes;
  bool shut = false;
  int reads = 0;

 private:
  std::deque<Bytes> reads_;
};

// done is set only after f completes, so a coroutine that never finishes fails the expectation
// instead of hanging the test. run_for returns early once no work is left.
template <class F>
void RunIo(F f, std::chrono::milliseconds limit = 10s) {
  asio::io_context io(1);
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await f();
        done = true;
      },
      asio::detached);
  io.run_for(limit);
  EXPECT_TRUE(done) << "did not finish in time";
}

// Truncated to uint8_t, i*29+seed alone repeats every 256 bytes. XOR with i>>8 makes each 256-byte
// block differ, so data moved by a multiple of 256 still fails the comparison.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 29 + seed) ^ (i >> 8));
  return v;
}

// A codec the client reads, and server bytes that carry `plain` in pieces of the given sizes.
struct Wire {
  // This is a factory, so every stream built in a loop starts from fresh decoder state;
  // SplitAtEveryByte makes one stream per cut.
  std::function<std::unique_ptr<Decoder>()> decoder;
  Bytes bytes;
};

// Fixed keys and response_auth let VmessResponse build bytes that the response decoder made from
// the same session accepts. response_auth becomes the first byte of the sealed header.
vmess::Session TestSession(const char* security) {
  vmess::Session s;
  for (size_t i = 0; i < 16; ++i) s.body_key[i] = uint8_t(i + 1), s.body_iv[i] = uint8_t(i * 7);
  s.response_auth = 0x5a;
  s.security = security;
  return s;
}

// The server's side of a VMess response: the sealed header, then chunks under the response keys
// (those of a request whose keys are the hashes of ours).
Bytes VmessResponse(const vmess::Session& s, const std::vector<Bytes>& pieces, bool end) {
  // The response keys are the first 16 bytes of the SHA-256 of the request key and IV.
  Bytes k = pcrypto::Sha256(s.body_key), iv = pcrypto::Sha256(s.body_iv);
  k.resize(16);
  iv.resize(16);
  Bytes head = {s.response_auth, 0, 0, 0};
  auto kdf16 = [&](const char* what) {
    Bytes b = vmess::Kdf(k, {pcrypto::View(what)});
    b.resize(16);
    return b;
  };
  // Room for the sealed 2-byte length and its tag, then the sealed 4-byte head and its tag; the
  // chunks are appended after these.
  Bytes out(2 + pcrypto::kTagSize + head.size() + pcrypto::kTagSize);
  // Big-endian length of the head: {0, 4}.
  uint8_t len[2] = {0, uint8_t(head.size())};
  pcrypto::Aead(pcrypto::AeadKind::kAes128Gcm, kdf16("AEAD Resp Header Len Key"))
      .Seal(vmess::Kdf(iv, {pcrypto::View("AEAD Resp Header Len IV")}).data(),
            pcrypto::ByteView(len, 2), {}, out.data());
  pcrypto::Aead(pcrypto::AeadKind::kAes128Gcm, kdf16("AEAD Resp Header Key"))
      .Seal(vmess::Kdf(iv, {pcrypto::View("AEAD Resp Header IV")}).data(), head, {},
            out.data() + 2 + pcrypto::kTagSize);
  vmess::Session r = s;
  std::copy_n(k.begin(), 16, r.body_key.begin());
  std::copy_n(iv.begin(), 16, r.body_iv.begin());
  auto enc = vmess::NewRequestEncoder(r);
  for (const Bytes& p : pieces) enc->Encode(p, out);
  // The optional end mark lets VmessEndMark check that bytes after it are never handed out.
  if (end) enc->End(out);
  return out;
}

// Sizes are used in turn, and the last piece is cut to what remains: 700 bytes with {1, 200, 13,
// 486} give exactly those four pieces, and 5000 with {2000} give 2000, 2000 and 1000. sizes must
// be non-empty and not all zero, or the loop never ends.
std::vector<Bytes> Pieces(const Bytes& plain, const std::vector<size_t>& sizes) {
  std::vector<Bytes> out;
  size_t at = 0;
  for (size_t i = 0; at < plain.size(); ++i) {
    size_t n = std::min(plain.size() - at, sizes[i % sizes.size()]);
    out.emplace_back(plain.begin() + long(at), plain.begin() + long(at + n));
    at += n;
  }
  return out;
}

struct Codec {
  const char* name;
  std::function<Wire(const Bytes& plain, const std::vector<size_t>& sizes)> make;
};

std::vector<Codec> Codecs() {
  std::vector<Codec> out;
  // The three shadowsocks AEAD kinds, each keyed from the same password.
  for (auto [name, kind] : {std::pair{"ss-aes128", pcrypto::AeadKind::kAes128Gcm},
                            std::pair{"ss-aes256", pcrypto::AeadKind::kAes256Gcm},
                            std::pair{"ss-chacha", pcrypto::AeadKind::kChacha20Poly1305}}) {
    out.push_back({name, [kind](const Bytes& plain, const std::vector<size_t>& sizes) {
                     auto key = shadowsocks::MasterKey(kind, "pw");
                     auto enc = shadowsocks::NewEncoder(kind, key);
                     Bytes w;
                     for (const Bytes& p : Pieces(plain, sizes)) enc->Encode(p, w);
                     return Wire{[kind, key] { return shadowsocks::NewDecoder(kind, key); }, w};
                   }});
  }
  for (const char* sec : {"aes-128-gcm", "chacha20-poly1305", "none"}) {
    out.push_back({sec, [sec](const Bytes& plain, const std::vector<size_t>& sizes) {
                     auto s = TestSession(sec);
                     return Wire{[s] { return vmess::NewResponseDecoder(s); },
                                 VmessResponse(s, Pieces(plain, sizes), false)};
                   }});
  }
  // sizes are ignored: five fixed bytes come first, followed by plain unchanged, so this wire has
  // no units and no tags.
  out.push_back({"vless", [](const Bytes& plain, const std::vector<size_t>&) {
                   Bytes w = {0, 3, 'a', 'd', 'd'};
                   w.insert(w.end(), plain.begin(), plain.end());
                   return Wire{[] { return vless::NewResponseDecoder(); }, w};
                 }});
  return out;
}

// Reads everything through a codec stream with the given buffer size.
Bytes ReadThrough(StreamPtr s, size_t bufsize, error_code* end) {
  Bytes got;
  RunIo([&]() -> asio::awaitable<void> {
    Bytes buf(bufsize);
    for (;;) {
      error_code ec;
      size_t n = co_await s->ReadSome(asio::buffer(buf), ec);
      if (ec) {
        *end = ec;
        co_return;
      }
      EXPECT_GT(n, 0u);
      got.insert(got.end(), buf.begin(), buf.begin() + long(n));
    }
  });
  return got;
}

// Every cut from 0 to the full length is tried, so a unit boundary, a length field and a tag each
// get split at every byte position.
TEST(CodecStream, SplitAtEveryByte) {
  Bytes plain = Pattern(700, 1);
  for (const Codec& c : Codecs()) {
    Wire w = c.make(plain, {1, 200, 13, 486});
    for (size_t cut = 0; cut <= w.bytes.size(); ++cut) {
      std::deque<Bytes> reads = {Bytes(w.bytes.begin(), w.bytes.begin() + long(cut)),
                                 Bytes(w.bytes.begin() + long(cut), w.bytes.end())};
      auto s = NewCodecStream(std::make_shared<Scripted>(reads), nullptr, w.decoder());
      error_code end;
      // The wire here is under a few KiB. With the 64 KiB buffer, stashed bytes plus kStashRead
      // fit, so they move into the caller's buffer and are decoded there. The 97-byte buffer is
      // smaller than the 200- and 486-byte units, so it takes the stash-growth path and leaves
      // decoded bytes waiting in pend_.
      Bytes got = ReadThrough(s, cut % 2 ? 64 * 1024 : 97, &end);
      ASSERT_EQ(got, plain) << c.name << " cut at " << cut;
      ASSERT_EQ(end, asio::error::eof) << c.name << " cut at " << cut;
    }
  }
}

TEST(CodecStream, LargeStreamsAnyBuffer) {
  Bytes plain = Pattern(1 << 20, 2);
  for (const Codec& c : Codecs()) {
    Wire w = c.make(plain, {16383, 1, 9000, 65000, 300});
    // Reads of uneven sizes, some cutting units, some holding several.
    std::deque<Bytes> reads;
    size_t at = 0;
    for (size_t i = 0; at < w.bytes.size(); ++i) {
      // Read sizes run from 1 to 70000 bytes: i=0 gives 1, i=1 gives 7920, i=2 gives 15839.
      size_t n = std::min(w.bytes.size() - at, size_t(1 + (i * 7919) % 70000));
      reads.emplace_back(w.bytes.begin() + long(at), w.bytes.begin() + long(at + n));
      at += n;
    }
    // 4096 is smaller than the 16383-byte units, so decoded bytes wait in pend_. 256 KiB takes
    // several units, and raw reads, at once.
    for (size_t bufsize : {size_t(1), size_t(4096), size_t(32 * 1024), size_t(256 * 1024)}) {
      // Reading 1 MiB a byte at a time would take a million reads, so the single-byte case uses a
      // 40000-byte prefix.
      if (bufsize == 1) {
        // A byte at a time over a short stream only.
        Wire small = c.make(Bytes(plain.begin(), plain.begin() + 40000), {16383, 5});
        auto s = NewCodecStream(std::make_shared<Scripted>(std::deque<Bytes>{small.bytes}), nullptr,
                                small.decoder());
        error_code end;
        EXPECT_EQ(ReadThrough(s, 1, &end), Bytes(plain.begin(), plain.begin() + 40000)) << c.name;
        continue;
      }
      auto s = NewCodecStream(std::make_shared<Scripted>(reads), nullptr, w.decoder());
      error_code end;
      Bytes got = ReadThrough(s, bufsize, &end);
      EXPECT_EQ(got.size(), plain.size()) << c.name << " buffer " << bufsize;
      // EXPECT_TRUE on the comparison avoids printing two 1 MiB vectors when it fails.
      EXPECT_TRUE(got == plain) << c.name << " buffer " << bufsize;
      EXPECT_EQ(end, asio::error::eof) << c.name;
    }
  }
}

// With units of 2000, 2000 and 1000 plain bytes, dropping the last byte leaves the third unit
// partial. Only 4000 bytes decode, and the eof reached with a partial unit stashed turns into
// connection_reset.
TEST(CodecStream, TruncatedAndDamaged) {
  Bytes plain = Pattern(5000, 3);
  for (const Codec& c : Codecs()) {
    if (std::string(c.name) == "vless" || std::string(c.name) == "none") continue;
    Wire w = c.make(plain, {2000});
    Bytes cut(w.bytes.begin(), w.bytes.end() - 1);
    error_code end;
    Bytes got = ReadThrough(
        NewCodecStream(std::make_shared<Scripted>(std::deque<Bytes>{cut}), nullptr, w.decoder()),
        64 * 1024, &end);
    EXPECT_EQ(got, Bytes(plain.begin(), plain.begin() + 4000)) << c.name;
    EXPECT_EQ(end, asio::error::connection_reset) << c.name;
    Bytes bad = w.bytes;
    // One bit is flipped inside the last unit, which carries 1000 plain bytes. The decoder rejects
    // it and Fail reports invalid_argument; got is not checked, since the earlier units may
    // already have been handed out.
    bad[bad.size() - 100] ^= 1;
    got = ReadThrough(
        NewCodecStream(std::make_shared<Scripted>(std::deque<Bytes>{bad}), nullptr, w.decoder()),
        64 * 1024, &end);
    EXPECT_EQ(end, asio::error::invalid_argument) << c.name;
  }
}

// Once the decoder has ended, ReadSome answers eof before it looks at the stash, so the three
// trailing bytes are never read.
TEST(CodecStream, VmessEndMark) {
  auto s = TestSession("aes-128-gcm");
  Bytes w = VmessResponse(s, {Bytes{'h', 'i'}}, true);
  Bytes after = {1, 2, 3};  // ignored after the end
  w.insert(w.end(), after.begin(), after.end());
  error_code end;
  Bytes got = ReadThrough(NewCodecStream(std::make_shared<Scripted>(std::deque<Bytes>{w}), nullptr,
                                         vmess::NewResponseDecoder(s)),
                          100, &end);
  EXPECT_EQ(got, (Bytes{'h', 'i'}));
  EXPECT_EQ(end, asio::error::eof);
}

// What the server receives: the first bytes with the first data, alone after the wait, or
// before the end when the client half-closes first.
TEST(CodecStream, FirstBytes) {
  Bytes head = {'H', 'E', 'A', 'D'};
  Bytes data = Pattern(50000, 4);
  auto kind = pcrypto::AeadKind::kAes128Gcm;
  auto key = shadowsocks::MasterKey(kind, "pw");
  // The captured wire is decoded with a fresh decoder. Feed must consume every byte, which shows
  // that no partial unit was sent.
  auto server_plain = [&](const Bytes& wire) {
    Bytes out;
    size_t used = 0;
    EXPECT_EQ(shadowsocks::NewDecoder(kind, key)->Feed(wire, &used, out), ProtoParse::kOk);
    EXPECT_EQ(used, wire.size());
    return out;
  };
  Bytes head_data = head;
  head_data.insert(head_data.end(), data.begin(), data.end());
  // Without an encoder, the header and the data go out raw in one write. With one, both are sealed
  // into a single unit.
  for (bool encode : {false, true}) {
    auto make = [&](std::shared_ptr<Scripted> inner, asio::any_io_executor ex) {
      return NewCodecStream(ex, inner, encode ? shadowsocks::NewEncoder(kind, key) : nullptr,
                            nullptr, FirstBytes{head, encode});
    };
    auto plain_of = [&](const std::vector<Bytes>& writes) {
      Bytes all;
      for (const Bytes& b : writes)
        if (b != Bytes{'E', 'O', 'F'}) all.insert(all.end(), b.begin(), b.end());
      return encode ? server_plain(all) : all;
    };
    {
      auto inner = std::make_shared<Scripted>(std::deque<Bytes>{});
      RunIo([&]() -> asio::awaitable<void> {
        auto s = make(inner, co_await asio::this_coro::executor);
        // Splice is refused until the header is sent. After that, 43 is offered only when there is
        // no encoder.
        EXPECT_EQ(s->SpliceWriteFd(), -1);
        error_code ec;
        co_await s->WriteAll(asio::buffer(data), ec);
        EXPECT_EQ(s->SpliceWriteFd(), encode ? -1 : 43);
        co_await s->WriteAll(asio::buffer(data.data(), 10), ec);
      });
      ASSERT_EQ(inner->writes.size(), 2u) << "the header went in a write of its own";
      EXPECT_EQ(plain_of({inner->writes[0]}), head_data);
    }
    {
      // Nothing to send: the header goes alone after the wait, the data later by itself.
      auto inner = std::make_shared<Scripted>(std::deque<Bytes>{});
      RunIo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto s = make(inner, ex);
        // Waiting three times kFirstBytesWait lets the timer fire, so FlushFirstBytes sends the
        // header in a write of its own.
        asio::steady_timer t(ex, kFirstBytesWait * 3);
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_EQ(inner->writes.size(), 1u);
        error_code ec;
        co_await s->WriteAll(asio::buffer(data), ec);
      });
      ASSERT_EQ(inner->writes.size(), 2u);
      EXPECT_EQ(plain_of(inner->writes), head_data);
    }
    {
      auto inner = std::make_shared<Scripted>(std::deque<Bytes>{});
      RunIo([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto s = make(inner, ex);
        // ShutdownWrite before the header leaves only marks it and cancels the timer. The
        // cancelled wait resumes the timer coroutine while s is still alive, and it flushes the
        // header and then shuts down: two writes, header then marker.
        s->ShutdownWrite();
        asio::steady_timer t(ex, 20ms);
        co_await t.async_wait(asio::use_awaitable);
      });
      ASSERT_EQ(inner->writes.size(), 2u);
      EXPECT_EQ(plain_of({inner->writes[0]}), head);
      EXPECT_TRUE(inner->shut);
    }
  }
}

TEST(CodecStream, SpliceOnlyWherePlain) {
  Bytes w = {0, 0, 'x', 'y'};
  auto inner = std::make_shared<Scripted>(std::deque<Bytes>{w, Bytes{'z'}});
  RunIo([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Two raw header bytes and no encoder, so only the read side decides splice here.
    FirstBytes first{Bytes(2, 1), false};
    auto s = NewCodecStream(ex, inner, nullptr, vless::NewResponseDecoder(), std::move(first));
    // The response header is not read yet.
    EXPECT_EQ(s->SpliceReadFd(), -1);
    Bytes b(1);
    error_code ec;
    co_await s->ReadSome(asio::buffer(b), ec);
    // One byte of the first read waits in the stream.
    EXPECT_EQ(s->SpliceReadFd(), -1);
    co_await s->ReadSome(asio::buffer(b), ec);
    // The waiting byte has been handed out and nothing is left in stash_ or pend_, so the inner
    // descriptor is offered.
    EXPECT_EQ(s->SpliceReadFd(), 42);
  });
  auto kind = pcrypto::AeadKind::kChacha20Poly1305;
  auto key = shadowsocks::MasterKey(kind, "pw");
  // A freshly made stream with both an encoder and a decoder offers neither descriptor.
  auto ss =
      NewCodecStream(inner, shadowsocks::NewEncoder(kind, key), shadowsocks::NewDecoder(kind, key));
  EXPECT_EQ(ss->SpliceReadFd(), -1);
  EXPECT_EQ(ss->SpliceWriteFd(), -1);
}

}  // namespace
}  // namespace orv::core
