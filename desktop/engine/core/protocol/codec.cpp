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

}  // namespace

StreamPtr NewCodecStream(StreamPtr inner, std::unique_ptr<Encoder> enc,
                         std::unique_ptr<Decoder> dec) {
  return std::make_shared<CodecStream>(std::move(inner), std::move(enc), std::move(dec));
}

void PutSocksAddress(std::vector<uint8_t>& out, const Destination& d) {
  if (d.address.ip && d.address.ip->is_v4()) {
    out.push_back(1);
    auto b = d.address.ip->to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else if (d.address.ip) {
    out.push_back(4);
    auto b = d.address.ip->to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(3);
    out.push_back(uint8_t(std::min<size_t>(d.address.domain.size(), 255)));
    out.insert(out.end(), d.address.domain.begin(),
               d.address.domain.begin() + long(std::min<size_t>(d.address.domain.size(), 255)));
  }
  out.push_back(uint8_t(d.port >> 8));
  out.push_back(uint8_t(d.port));
}

ProtoParse ParseSocksAddress(std::span<const uint8_t> in, Destination* d, size_t* used) {
  if (in.empty()) return ProtoParse::kNeedMore;
  size_t n;
  switch (in[0]) {
    case 1:
      n = 1 + 4 + 2;
      break;
    case 4:
      n = 1 + 16 + 2;
      break;
    case 3:
      if (in.size() < 2) return ProtoParse::kNeedMore;
      if (in[1] == 0) return ProtoParse::kBad;
      n = 2 + in[1] + 2;
      break;
    default:
      return ProtoParse::kBad;
  }
  if (in.size() < n) return ProtoParse::kNeedMore;
  if (in[0] == 1) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &in[1], 4);
    d->address = Address{asio::ip::address(asio::ip::address_v4(b)), ""};
  } else if (in[0] == 4) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &in[1], 16);
    d->address = Address{asio::ip::address(asio::ip::address_v6(b)), ""};
  } else {
    d->address = Address::Parse(std::string(reinterpret_cast<const char*>(&in[2]), in[1]));
  }
  d->port = uint16_t(in[n - 2] << 8 | in[n - 1]);
  *used = n;
  return ProtoParse::kOk;
}

}  // namespace orv::core
