// VLESS: a 16-byte user id and the target in one request header; the server answers with a
// version byte and addons, then both sides carry plain data (datagrams with a length prefix).
#include <cstring>

#include "core/protocol/protocols.h"

namespace orv::core {

namespace {

class ResponseDecoder : public Decoder {
 public:
  ProtoParse Feed(std::span<const uint8_t> in, size_t* used, std::vector<uint8_t>& out) override {
    *used = 0;
    if (!done_) {
      if (in.size() < 2) return ProtoParse::kNeedMore;
      if (in[0] != 0) return ProtoParse::kBad;
      size_t n = 2 + size_t(in[1]);
      if (in.size() < n) return ProtoParse::kNeedMore;
      done_ = true;
      *used = n;
      in = in.subspan(n);
    }
    out.insert(out.end(), in.begin(), in.end());
    *used += in.size();
    return ProtoParse::kOk;
  }
  bool passthrough() const override { return done_; }

 private:
  bool done_ = false;
};

class VlessPackets : public PacketConn {
 public:
  VlessPackets(StreamPtr s, Destination d) : s_(std::move(s)), d_(std::move(d)) {}
  asio::awaitable<void> Send(const Packet& p, error_code& ec) override {
    if (p.data.size() > 0xffff) co_return;  // cannot be framed; dropped like an oversized datagram
    out_.resize(2 + p.data.size());
    out_[0] = uint8_t(p.data.size() >> 8);
    out_[1] = uint8_t(p.data.size());
    if (!p.data.empty()) std::memcpy(out_.data() + 2, p.data.data(), p.data.size());
    co_await s_->WriteAll(asio::buffer(out_), ec);
  }
  asio::awaitable<bool> Recv(Packet& p, error_code& ec) override {
    for (;;) {
      size_t off = 0, used = 0;
      ProtoParse r =
          vless::ParsePacket(std::span<const uint8_t>(in_.data(), in_.size()), &off, &used);
      if (r == ProtoParse::kOk) {
        p.addr = d_;
        p.addr.network = Network::kUdp;
        p.data.assign(in_.begin() + long(off), in_.begin() + long(used));
        in_.erase(in_.begin(), in_.begin() + long(used));
        co_return true;
      }
      size_t old = in_.size();
      in_.resize(old + 65536 + 2);
      size_t n = co_await s_->ReadSome(asio::buffer(in_.data() + old, in_.size() - old), ec);
      in_.resize(old + n);
      if (ec) co_return false;
    }
  }
  void Close() override { s_->Close(); }

 private:
  StreamPtr s_;
  Destination d_;
  std::vector<uint8_t> in_, out_;
};

}  // namespace

namespace vless {

std::vector<uint8_t> RequestHeader(const std::array<uint8_t, 16>& id, bool udp,
                                   const Destination& d) {
  std::vector<uint8_t> h;
  h.reserve(64);
  h.push_back(0);
  h.insert(h.end(), id.begin(), id.end());
  h.push_back(0);  // no addons
  h.push_back(udp ? 2 : 1);
  h.push_back(uint8_t(d.port >> 8));
  h.push_back(uint8_t(d.port));
  if (d.address.ip && d.address.ip->is_v4()) {
    h.push_back(1);
    auto b = d.address.ip->to_v4().to_bytes();
    h.insert(h.end(), b.begin(), b.end());
  } else if (d.address.ip) {
    h.push_back(3);
    auto b = d.address.ip->to_v6().to_bytes();
    h.insert(h.end(), b.begin(), b.end());
  } else {
    h.push_back(2);
    h.push_back(uint8_t(d.address.domain.size()));
    h.insert(h.end(), d.address.domain.begin(), d.address.domain.end());
  }
  return h;
}

std::unique_ptr<Decoder> NewResponseDecoder() { return std::make_unique<ResponseDecoder>(); }

ProtoParse ParsePacket(std::span<const uint8_t> in, size_t* payload_off, size_t* used) {
  if (in.size() < 2) return ProtoParse::kNeedMore;
  size_t n = size_t(in[0]) << 8 | in[1];
  if (in.size() < 2 + n) return ProtoParse::kNeedMore;
  *payload_off = 2;
  *used = 2 + n;
  return ProtoParse::kOk;
}

asio::awaitable<Result<StreamPtr>> OpenStream(StreamPtr conn, const ProxyOutboundConfig& c,
                                              const Destination& d) {
  if (d.address.domain.size() > 255) co_return Error("vless: the target name is too long");
  auto h = RequestHeader(c.id, false, d);
  error_code ec;
  co_await conn->WriteAll(asio::buffer(h), ec);
  if (ec) co_return Errorf("vless: write: {}", ec.message());
  co_return NewCodecStream(conn, nullptr, NewResponseDecoder());
}

asio::awaitable<Result<PacketConnPtr>> OpenPackets(StreamPtr conn, const ProxyOutboundConfig& c,
                                                   const Destination& d) {
  if (d.address.domain.size() > 255) co_return Error("vless: the target name is too long");
  auto h = RequestHeader(c.id, true, d);
  error_code ec;
  co_await conn->WriteAll(asio::buffer(h), ec);
  if (ec) co_return Errorf("vless: write: {}", ec.message());
  co_return PacketConnPtr(
      std::make_shared<VlessPackets>(NewCodecStream(conn, nullptr, NewResponseDecoder()), d));
}

}  // namespace vless

}  // namespace orv::core
