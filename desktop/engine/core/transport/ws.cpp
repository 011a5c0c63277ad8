/*
 * Speaks WebSocket as a client over an already connected stream. Client sends the upgrade with a
 * random key, checks the server's accept value and wraps the stream in a FrameStream. FrameStream
 * hands the payloads of data frames (continuation, text and binary alike) to readers as one byte
 * stream, acting on close and ping frames it meets on the way. It writes every buffer as masked
 * binary frames of at most 64 KiB. A ping seen by the reader is answered in front of the next
 * write, the only state the two directions share.
 */
#include "core/transport/ws.h"

#include <openssl/evp.h>

#include <cstring>
#include <mutex>

#include "core/crypto.h"
#include "core/transport/httpupgrade.h"

namespace orv::core::ws {

namespace {

constexpr uint8_t kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
// At 65536 a full frame just exceeds the 16-bit length form, so it carries the 8-byte length and a
// 14-byte header.
constexpr size_t kMaxFrame = 64 * 1024;  // our frames; a server's may be larger

std::string Base64(pcrypto::ByteView in) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL, which the resize drops: 16
  // bytes give 24 characters.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out.data()), in.data(), int(in.size()));
  out.resize(size_t(n));
  return out;
}

class FrameStream : public Stream {
 public:
  explicit FrameStream(StreamPtr s) : s_(std::move(s)) { in_.reserve(32 * 1024); }

  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    ec = {};
    if (b.size() == 0) co_return 0;
    for (;;) {
      if (eof_) {
        ec = asio::error::eof;
        co_return 0;
      }
      // Inside a data frame, buffered bytes are copied first; only when none are left is the
      // underlying stream read, and never past the frame's end.
      if (left_ > 0) {
        size_t avail = in_.size() - off_;
        if (avail == 0) {
          // Straight into the caller's buffer: no copy for large frames.
          size_t want = size_t(std::min<uint64_t>(left_, b.size()));
          size_t n = co_await s_->ReadSome(asio::buffer(b.data(), want), ec);
          if (ec) co_return 0;
          left_ -= n;
          co_return n;
        }
        size_t n = size_t(std::min<uint64_t>({left_, avail, b.size()}));
        std::memcpy(b.data(), in_.data() + off_, n);
        off_ += n;
        left_ -= n;
        co_return n;
      }
      FrameHeader h;
      FrameParse p =
          ParseFrameHeader(std::span<const uint8_t>(in_.data() + off_, in_.size() - off_), &h);
      if (p == FrameParse::kBad) {
        ec = asio::error::invalid_argument;
        co_return 0;
      }
      // A control frame is handled only once its whole payload (at most 125 bytes) is buffered,
      // because it is consumed in one step; a data frame needs only its header.
      if (p == FrameParse::kNeedMore ||
          (h.opcode >= 8 && in_.size() - off_ < h.header_size + h.length)) {
        if (!co_await Fill(ec)) co_return 0;
        continue;
      }
      off_ += h.header_size;
      if (h.opcode >= 8) {
        std::vector<uint8_t> payload(in_.begin() + long(off_), in_.begin() + long(off_ + h.length));
        off_ += size_t(h.length);
        // After a close frame every later read ends with eof; pong frames are skipped.
        if (h.opcode == kClose) {
          eof_ = true;
        } else if (h.opcode == kPing) {
          // Only the latest ping's payload is kept, and the writer sends it ahead of its next
          // data.
          std::lock_guard<std::mutex> l(mu_);
          pong_ = std::move(payload);
          has_pong_ = true;
        }
        continue;
      }
      // Continuation, text and binary frames all just open a payload; fin is not looked at, so
      // fragments read as one stream.
      left_ = h.length;
    }
  }

  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    const uint8_t* p = static_cast<const uint8_t*>(b.data());
    size_t left = b.size();
    // out_ gathers the pending pong and every frame of this call, so they go out in one underlying
    // write; an empty buffer still sends a pending pong.
    out_.clear();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (has_pong_) {
        Frame(kPong, pong_.data(), pong_.size());
        has_pong_ = false;
      }
    }
    while (left > 0) {
      size_t n = std::min(left, kMaxFrame);
      Frame(kBinary, p, n);
      p += n;
      left -= n;
    }
    if (out_.empty()) co_return;
    co_await s_->WriteAll(asio::buffer(out_), ec);
  }

  void ShutdownWrite() override {}
  void Close() override { s_->Close(); }

 private:
  // Drops consumed bytes, then reads up to 32 KiB more; false with ec set when that read failed.
  asio::awaitable<bool> Fill(error_code& ec) {
    if (off_ > 0) {
      in_.erase(in_.begin(), in_.begin() + long(off_));
      off_ = 0;
    }
    size_t old = in_.size();
    in_.resize(old + 32 * 1024);
    size_t n = co_await s_->ReadSome(asio::buffer(in_.data() + old, in_.size() - old), ec);
    in_.resize(old + n);
    co_return !ec;
  }

  // Appends one frame with a fresh random mask; payload byte i is XORed with mask[i mod 4].
  void Frame(uint8_t opcode, const uint8_t* data, size_t n) {
    uint8_t mask[4];
    pcrypto::Random(mask, 4);
    uint8_t hdr[14];
    size_t hn = PutClientHeader(hdr, opcode, n, mask);
    size_t at = out_.size();
    out_.resize(at + hn + n);
    std::memcpy(out_.data() + at, hdr, hn);
    uint8_t* dst = out_.data() + at + hn;
    for (size_t i = 0; i < n; ++i) dst[i] = data[i] ^ mask[i & 3];
  }

  StreamPtr s_;
  std::vector<uint8_t> in_;
  size_t off_ = 0;
  uint64_t left_ = 0;  // payload bytes of the current data frame still to read
  bool eof_ = false;
  std::vector<uint8_t> out_;
  std::mutex mu_;  // pong_ is set by the reader and sent by the writer
  std::vector<uint8_t> pong_;
  bool has_pong_ = false;
};

}  // namespace

// Example: 0x82 0x7E 0x01 0x00 parses as a final binary frame of 256 bytes with a 4-byte header.
// On kNeedMore, h may be only partly filled.
FrameParse ParseFrameHeader(std::span<const uint8_t> in, FrameHeader* h) {
  if (in.size() < 2) return FrameParse::kNeedMore;
  h->fin = in[0] & 0x80;
  if (in[0] & 0x70) return FrameParse::kBad;  // no extension was negotiated
  h->opcode = in[0] & 0x0f;
  h->masked = in[1] & 0x80;
  if (h->masked) return FrameParse::kBad;  // servers never mask
  uint64_t len = in[1] & 0x7f;
  size_t need = 2;
  if (len == 126)
    need += 2;
  else if (len == 127)
    need += 8;
  if (in.size() < need) return FrameParse::kNeedMore;
  if (len == 126) {
    len = uint64_t(in[2]) << 8 | in[3];
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = len << 8 | in[2 + i];
    // A 64-bit length must have its top bit clear.
    if (len >> 63) return FrameParse::kBad;
  }
  bool known = h->opcode == kCont || h->opcode == kText || h->opcode == kBinary ||
               h->opcode == kClose || h->opcode == kPing || h->opcode == kPong;
  if (!known) return FrameParse::kBad;
  // Control frames must be unfragmented and at most 125 bytes, which lets the reader buffer them
  // whole.
  if (h->opcode >= 8 && (len > 125 || !h->fin)) return FrameParse::kBad;
  h->length = len;
  h->header_size = need;
  return FrameParse::kOk;
}

// Always sets FIN and the mask bit and returns the header size including the 4 mask bytes, so out
// needs room for 14.
size_t PutClientHeader(uint8_t* out, uint8_t opcode, uint64_t n, const uint8_t mask[4]) {
  size_t i = 0;
  out[i++] = uint8_t(0x80 | opcode);
  if (n < 126) {
    out[i++] = uint8_t(0x80 | n);
  } else if (n <= 0xffff) {
    out[i++] = 0x80 | 126;
    out[i++] = uint8_t(n >> 8);
    out[i++] = uint8_t(n);
  } else {
    out[i++] = 0x80 | 127;
    for (int s = 56; s >= 0; s -= 8) out[i++] = uint8_t(n >> s);
  }
  std::memcpy(out + i, mask, 4);
  return i + 4;
}

StreamPtr NewFrameStream(StreamPtr s) { return std::make_shared<FrameStream>(std::move(s)); }

asio::awaitable<Result<StreamPtr>> Client(StreamPtr s, const StreamConfig& c,
                                          const std::string& host) {
  std::string key = Base64(pcrypto::Random(16));
  std::string req = UpgradeRequest(c, host, c.path,
                                   {{"Sec-WebSocket-Key", key}, {"Sec-WebSocket-Version", "13"}});
  auto r = co_await Upgrade(s, std::move(req));
  if (!r.ok()) co_return Error::Wrap("ws", r.error());
  std::string expect =
      Base64(pcrypto::Sha1(pcrypto::View(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")));
  // The server must answer with the base64 of the SHA-1 of the key followed by the fixed WebSocket
  // GUID; headers are looked up by lowercase name.
  if (r->second.headers["sec-websocket-accept"] != expect)
    co_return Error("ws: the server's accept key is wrong");
  // The stream that Upgrade hands back is the one wrapped.
  co_return NewFrameStream(r->first);
}

}  // namespace orv::core::ws
