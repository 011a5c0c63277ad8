#include <algorithm>
#include <cstring>

#include "core/protocol/protocols.h"

namespace orv::core {

namespace {

constexpr size_t kReadSize = 64 * 1024;

class CodecStream : public Stream {
 public:
  CodecStream(StreamPtr inner, std::unique_ptr<Encoder> enc, std::unique_ptr<Decoder> dec)
      : inner_(std::move(inner)), enc_(std::move(enc)), dec_(std::move(dec)) {}

  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    ec = {};
    if (b.size() == 0) co_return 0;
    for (;;) {
      if (plain_off_ < plain_.size()) {
        size_t n = std::min(b.size(), plain_.size() - plain_off_);
        std::memcpy(b.data(), plain_.data() + plain_off_, n);
        plain_off_ += n;
        if (plain_off_ == plain_.size()) plain_.clear(), plain_off_ = 0;
        co_return n;
      }
      if (dec_->ended()) {
        ec = asio::error::eof;
        co_return 0;
      }
      if (dec_->passthrough() && raw_.empty()) co_return co_await inner_->ReadSome(b, ec);
      if (!raw_.empty()) {
        size_t used = 0;
        ProtoParse p = dec_->Feed(raw_, &used, plain_);
        if (p == ProtoParse::kBad) {
          ec = asio::error::invalid_argument;
          inner_->Close();
          co_return 0;
        }
        raw_.erase(raw_.begin(), raw_.begin() + long(used));
        if (p == ProtoParse::kOk && (plain_off_ < plain_.size() || dec_->ended() || used > 0))
          continue;
      }
      size_t old = raw_.size();
      raw_.resize(old + kReadSize);
      size_t n = co_await inner_->ReadSome(asio::buffer(raw_.data() + old, kReadSize), ec);
      raw_.resize(old + n);
      if (ec) {
        // Bytes of an unfinished unit at the end are a truncated stream, not data.
        if (ec == asio::error::eof && !raw_.empty() && !dec_->passthrough())
          ec = asio::error::connection_reset;
        co_return 0;
      }
    }
  }

  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    if (!enc_) {
      co_await inner_->WriteAll(b, ec);
      co_return;
    }
    out_.clear();
    enc_->Encode(std::span<const uint8_t>(static_cast<const uint8_t*>(b.data()), b.size()), out_);
    co_await inner_->WriteAll(asio::buffer(out_), ec);
  }

  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }

 private:
  StreamPtr inner_;
  std::unique_ptr<Encoder> enc_;
  std::unique_ptr<Decoder> dec_;
  std::vector<uint8_t> raw_, plain_, out_;
  size_t plain_off_ = 0;
};

class FramedPackets : public PacketConn {
 public:
  FramedPackets(StreamPtr s, Destination target, PacketFraming f)
      : s_(std::move(s)), target_(std::move(target)), f_(std::move(f)) {}
  asio::awaitable<void> Send(const Packet& p, error_code& ec) override {
    out_.clear();
    if (!f_.put(p, out_)) co_return;
    co_await s_->WriteAll(asio::buffer(out_), ec);
  }
  asio::awaitable<bool> Recv(Packet& p, error_code& ec) override {
    // The largest frame is a 64 KiB payload and a SOCKS address.
    constexpr size_t kRoom = 65536 + 300;
    for (;;) {
      size_t off = 0, used = 0;
      Destination from = target_;
      ProtoParse r = f_.parse(std::span<const uint8_t>(in_.data() + at_, in_.size() - at_), &from,
                              &off, &used);
      if (r == ProtoParse::kBad) {
        ec = asio::error::invalid_argument;
        s_->Close();
        co_return false;
      }
      if (r == ProtoParse::kOk) {
        p.addr = from;
        p.addr.network = Network::kUdp;
        p.data.assign(in_.begin() + long(at_ + off), in_.begin() + long(at_ + used));
        at_ += used;
        co_return true;
      }
      // Keep what is left of a frame at the front, then read after it.
      if (at_ > 0) {
        in_.erase(in_.begin(), in_.begin() + long(at_));
        at_ = 0;
      }
      size_t old = in_.size();
      in_.resize(std::max(old + 2048, kRoom));
      size_t n = co_await s_->ReadSome(asio::buffer(in_.data() + old, in_.size() - old), ec);
      in_.resize(old + n);
      if (ec) co_return false;
    }
  }
  void Close() override { s_->Close(); }

 private:
  StreamPtr s_;
  Destination target_;
  PacketFraming f_;
  std::vector<uint8_t> in_, out_;
  size_t at_ = 0;
};

}  // namespace

PacketConnPtr NewFramedPackets(StreamPtr s, Destination target, PacketFraming f) {
  return std::make_shared<FramedPackets>(std::move(s), std::move(target), std::move(f));
}

StreamPtr NewCodecStream(StreamPtr inner, std::unique_ptr<Encoder> enc,
                         std::unique_ptr<Decoder> dec) {
  return std::make_shared<CodecStream>(std::move(inner), std::move(enc), std::move(dec));
}

}  // namespace orv::core
