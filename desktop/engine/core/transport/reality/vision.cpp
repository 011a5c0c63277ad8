/*
 * Client side of the padded flow over an outer TLS connection. Writes are framed by Pad until
 * InnerTls has judged the first outgoing and incoming records; then they go either as plain outer
 * writes or straight onto the raw socket. Reads strip the VLESS response header and run Unpadder,
 * switching to the outer or raw stream when a frame carries End or Direct. The read and write
 * sides change mode independently, each on its own command.
 */
#include "core/transport/reality/vision.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace orv::core::vision {

namespace {

constexpr size_t kMaxContent = 8192;
constexpr int kFilterPackets = 8;

// Returns 0 when below is 0; otherwise a random value in [0, below).
uint32_t Rand(uint32_t below) {
  uint32_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return below ? v % below : 0;
}

class ClientStream : public Stream {
 public:
  ClientStream(tls13::ConnPtr outer, const std::array<uint8_t, 16>& id)
      : outer_(std::move(outer)), raw_(outer_->raw()), id_(id), unpad_(id) {}

  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    for (;;) {
      if (off_ < ready_.size()) {
        size_t n = std::min(b.size(), ready_.size() - off_);
        std::memcpy(b.data(), ready_.data() + off_, n);
        off_ += n;
        if (off_ == ready_.size()) ready_.clear(), off_ = 0;
        co_return n;
      }
      // After End or Direct, bytes that followed that frame in the same outer read are still in
      // in_. They must reach the caller before any newer read.
      if (read_ != kPadding && !in_.empty()) {
        ready_ = std::move(in_);
        in_.clear();
        continue;
      }
      if (read_ == kRaw) {
        // Anything the outer layer still holds came before the switch.
        if (outer_->buffered() > 0) co_return co_await outer_->ReadSome(b, ec);
        co_return co_await raw_->ReadSome(b, ec);
      }
      if (read_ == kTls) co_return co_await outer_->ReadSome(b, ec);
      // Still padded: decode what has arrived, or read more.
      if (!Decode()) {
        ec = asio::error::invalid_argument;
        co_return 0;
      }
      // Loops again when decoding produced content or switched mode; otherwise more padded bytes
      // are needed.
      if (off_ < ready_.size() || read_ != kPadding) continue;
      uint8_t tmp[16384];
      size_t n = co_await outer_->ReadSome(asio::buffer(tmp), ec);
      if (ec) co_return 0;
      in_.insert(in_.end(), tmp, tmp + n);
    }
  }

  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    if (write_ == kRaw) co_return co_await raw_->WriteAll(b, ec);
    if (write_ == kTls) co_return co_await outer_->WriteAll(b, ec);
    std::span<const uint8_t> data(static_cast<const uint8_t*>(b.data()), b.size());
    if (data.empty()) co_return;
    // Only the first eight writes are inspected for handshake records.
    if (writes_ < kFilterPackets) tls_.SawOutgoing(data);
    ++writes_;
    uint8_t cmd = kContinue;
    // Checks for the record header of TLS application data.
    bool app_data = data.size() >= 3 && data[0] == 0x17 && data[1] == 3 && data[2] == 3;
    // Example: an inner TLS 1.3 session's first application-data record gets Direct. If no client
    // hello was seen, or the server hello was not 1.3, the first padded write already ends
    // padding.
    if (tls_.tls13 && app_data)
      cmd = kDirect;
    else if (!tls_.client_hello || (tls_.server_hello && !tls_.tls13) || writes_ >= kFilterPackets)
      cmd = kEnd;  // not TLS 1.3 inside, or seen enough: plain records from now on
    out_.clear();
    // Splits the data into frames of at most 8192 bytes, with the command on the last frame only.
    // For example, 20000 bytes become frames of 8192, 8192 and 3616 bytes.
    for (size_t at = 0; at < data.size(); at += kMaxContent) {
      auto part = data.subspan(at, std::min(kMaxContent, data.size() - at));
      bool last = at + part.size() == data.size();
      // The id is sent once, before the very first frame of the stream.
      Pad(out_, part, last ? cmd : uint8_t(kContinue), tls_.client_hello, first_ ? &id_ : nullptr);
      first_ = false;
    }
    co_await outer_->WriteAll(asio::buffer(out_), ec);
    // The mode changes only after the frame carrying the command has gone out through the outer
    // TLS.
    if (cmd == kDirect) write_ = kRaw;
    if (cmd == kEnd) write_ = kTls;
  }

  void ShutdownWrite() override {
    if (write_ == kRaw) raw_->ShutdownWrite();
  }
  void Close() override { outer_->Close(); }

 private:
  enum Mode { kPadding, kTls, kRaw };

  // Strips the VLESS response header, then unpads; switches modes on End and Direct.
  bool Decode() {
    size_t used = 0;
    if (!header_done_) {
      // The header is a zero version byte and an addons length. With fewer than two bytes, or an
      // incomplete header, decoding waits for more.
      if (in_.size() < 2) return true;
      if (in_[0] != 0) return false;
      size_t n = 2 + size_t(in_[1]);
      if (in_.size() < n) return true;
      in_.erase(in_.begin(), in_.begin() + long(n));
      header_done_ = true;
    }
    size_t before = ready_.size();
    uint8_t cmd = 0xff;
    if (!unpad_.Feed(in_, &used, ready_, &cmd)) return false;
    in_.erase(in_.begin(), in_.begin() + long(used));
    if (reads_ < kFilterPackets && ready_.size() > before) {
      ++reads_;
      tls_.SawIncoming(std::span<const uint8_t>(ready_).subspan(before));
    }
    // A peer whose first bytes are not the id does not pad, so its bytes are passed through as
    // plain outer data.
    if (!unpad_.padded()) read_ = kTls;
    if (cmd == kEnd) read_ = kTls;
    if (cmd == kDirect) read_ = kRaw;
    return true;
  }

  tls13::ConnPtr outer_;
  StreamPtr raw_;
  std::array<uint8_t, 16> id_;
  InnerTls tls_;
  // writer
  Mode write_ = kPadding;
  int writes_ = 0;
  bool first_ = true;
  std::vector<uint8_t> out_;
  // reader
  Mode read_ = kPadding;
  bool header_done_ = false;
  int reads_ = 0;
  Unpadder unpad_;
  std::vector<uint8_t> in_, ready_;
  size_t off_ = 0;
};

}  // namespace

std::vector<uint8_t> Addons(const std::string& flow) {
  // One length byte follows the tag. For the 16-character kFlow this gives {0x0a, 16, ...}.
  std::vector<uint8_t> a = {0x0a, uint8_t(flow.size())};
  a.insert(a.end(), flow.begin(), flow.end());
  return a;
}

void Pad(std::vector<uint8_t>& out, std::span<const uint8_t> content, uint8_t command,
         bool long_padding, const std::array<uint8_t, 16>* first_id) {
  if (first_id) out.insert(out.end(), first_id->begin(), first_id->end());
  size_t n = content.size();
  // Short content with long padding totals 900 to 1399 bytes. For n=100, pad = Rand(500)+800.
  // Otherwise the padding is 0 to 255 bytes.
  size_t pad = long_padding && n < 900 ? Rand(500) + 900 - n : Rand(256);
  out.push_back(command);
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  out.push_back(uint8_t(pad >> 8));
  out.push_back(uint8_t(pad));
  out.insert(out.end(), content.begin(), content.end());
  size_t at = out.size();
  out.resize(at + pad);
  RAND_bytes(out.data() + at, int(pad));
}

bool Unpadder::Feed(std::span<const uint8_t> in, size_t* used, std::vector<uint8_t>& out,
                    uint8_t* command) {
  size_t i = 0;
  *used = 0;
  if (!started_) {
    size_t n = std::min(in.size(), size_t(16));
    // Compares only the bytes that have arrived. A mismatch in any of them marks the stream
    // unpadded and consumes nothing. A matching prefix shorter than 16 bytes waits for more input.
    if (!std::equal(in.begin(), in.begin() + long(n), id_.begin())) {
      started_ = true;
      padded_ = false;
      return true;
    }
    if (n < 16) return true;
    started_ = true;
    i = 16;
  }
  if (!padded_) return true;
  for (;;) {
    // A frame ends once both its content and its padding are used up. End or Direct stops
    // consumption there, so the rest stays with the caller.
    if (in_frame_ && content_left_ == 0 && padding_left_ == 0) {
      in_frame_ = false;
      *command = cmd_;
      if (cmd_ != kContinue) break;
    }
    if (i >= in.size()) break;
    if (!in_frame_) {
      // A header split across calls accumulates in hdr_ until all five bytes are in.
      size_t n = std::min(in.size() - i, 5 - hdr_.size());
      hdr_.insert(hdr_.end(), in.begin() + long(i), in.begin() + long(i + n));
      i += n;
      if (hdr_.size() < 5) break;
      cmd_ = hdr_[0];
      if (cmd_ > kDirect) return false;
      content_left_ = size_t(hdr_[1]) << 8 | hdr_[2];
      padding_left_ = size_t(hdr_[3]) << 8 | hdr_[4];
      hdr_.clear();
      in_frame_ = true;
      continue;
    }
    if (content_left_ > 0) {
      size_t n = std::min(in.size() - i, content_left_);
      out.insert(out.end(), in.begin() + long(i), in.begin() + long(i + n));
      i += n;
      content_left_ -= n;
      continue;
    }
    size_t n = std::min(in.size() - i, padding_left_);
    i += n;
    padding_left_ -= n;
  }
  *used = i;
  return true;
}

void InnerTls::SawOutgoing(std::span<const uint8_t> b) {
  if (b.size() > 5 && b[0] == 0x16 && b[1] == 3 && b[5] == 1) client_hello = true;
}

void InnerTls::SawIncoming(std::span<const uint8_t> b) {
  if (b.size() <= 5 || b[0] != 0x16 || b[1] != 3 || b[2] != 3 || b[5] != 2) return;
  server_hello = true;
  // Limits the search to the first record. For a declared length of 122, bytes 0 to 126 are
  // searched.
  size_t len = std::min(b.size(), 5 + (size_t(b[3]) << 8 | b[4]));
  static const uint8_t v13[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  tls13 = std::search(b.begin(), b.begin() + long(len), v13, v13 + 6) != b.begin() + long(len);
}

StreamPtr NewClientStream(tls13::ConnPtr outer, const std::array<uint8_t, 16>& id) {
  // Called on outer before the stream takes it over.
  outer->ReadExactRecords();
  return std::make_shared<ClientStream>(std::move(outer), id);
}

}  // namespace orv::core::vision
