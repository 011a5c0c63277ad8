// Trojan: the hex SHA-224 of the password, the command and the target, each line ended by
// CRLF; then plain data. Datagrams carry their own address and length.
#include <cstring>

#include "core/protocol/protocols.h"

namespace orv::core {

namespace {

class TrojanPackets : public PacketConn {
 public:
  explicit TrojanPackets(StreamPtr s) : s_(std::move(s)) {}
  asio::awaitable<void> Send(const Packet& p, error_code& ec) override {
    if (p.data.size() > 0xffff || p.addr.address.domain.size() > 255) co_return;
    out_.clear();
    PutSocksAddress(out_, p.addr);
    out_.push_back(uint8_t(p.data.size() >> 8));
    out_.push_back(uint8_t(p.data.size()));
    out_.push_back('\r');
    out_.push_back('\n');
    out_.insert(out_.end(), p.data.begin(), p.data.end());
    co_await s_->WriteAll(asio::buffer(out_), ec);
  }
  asio::awaitable<bool> Recv(Packet& p, error_code& ec) override {
    for (;;) {
      size_t off = 0, used = 0;
      Destination from;
      ProtoParse r = trojan::ParseUdpPacket(std::span<const uint8_t>(in_.data(), in_.size()), &from,
                                            &off, &used);
      if (r == ProtoParse::kBad) {
        ec = asio::error::invalid_argument;
        s_->Close();
        co_return false;
      }
      if (r == ProtoParse::kOk) {
        p.addr = from;
        p.addr.network = Network::kUdp;
        p.data.assign(in_.begin() + long(off), in_.begin() + long(used));
        in_.erase(in_.begin(), in_.begin() + long(used));
        co_return true;
      }
      size_t old = in_.size();
      in_.resize(old + 65536 + 300);
      size_t n = co_await s_->ReadSome(asio::buffer(in_.data() + old, in_.size() - old), ec);
      in_.resize(old + n);
      if (ec) co_return false;
    }
  }
  void Close() override { s_->Close(); }

 private:
  StreamPtr s_;
  std::vector<uint8_t> in_, out_;
};

}  // namespace

namespace trojan {

std::vector<uint8_t> RequestHeader(const std::string& password, bool udp, const Destination& d) {
  std::string hex = pcrypto::Hex(pcrypto::Sha224(pcrypto::View(password)));
  std::vector<uint8_t> h(hex.begin(), hex.end());
  h.push_back('\r');
  h.push_back('\n');
  h.push_back(udp ? 3 : 1);
  PutSocksAddress(h, d);
  h.push_back('\r');
  h.push_back('\n');
  return h;
}

ProtoParse ParseUdpPacket(std::span<const uint8_t> in, Destination* from, size_t* payload_off,
                          size_t* used) {
  size_t n = 0;
  ProtoParse r = ParseSocksAddress(in, from, &n);
  if (r != ProtoParse::kOk) return r;
  if (in.size() < n + 4) return ProtoParse::kNeedMore;
  size_t len = size_t(in[n]) << 8 | in[n + 1];
  if (in[n + 2] != '\r' || in[n + 3] != '\n') return ProtoParse::kBad;
  if (in.size() < n + 4 + len) return ProtoParse::kNeedMore;
  *payload_off = n + 4;
  *used = n + 4 + len;
  return ProtoParse::kOk;
}

asio::awaitable<Result<StreamPtr>> OpenStream(StreamPtr conn, const ProxyOutboundConfig& c,
                                              const Destination& d) {
  if (d.address.domain.size() > 255) co_return Error("trojan: the target name is too long");
  auto h = RequestHeader(c.password, false, d);
  error_code ec;
  co_await conn->WriteAll(asio::buffer(h), ec);
  if (ec) co_return Errorf("trojan: write: {}", ec.message());
  co_return conn;
}

asio::awaitable<Result<PacketConnPtr>> OpenPackets(StreamPtr conn, const ProxyOutboundConfig& c,
                                                   const Destination& d) {
  if (d.address.domain.size() > 255) co_return Error("trojan: the target name is too long");
  auto h = RequestHeader(c.password, true, d);
  error_code ec;
  co_await conn->WriteAll(asio::buffer(h), ec);
  if (ec) co_return Errorf("trojan: write: {}", ec.message());
  co_return PacketConnPtr(std::make_shared<TrojanPackets>(conn));
}

}  // namespace trojan

}  // namespace orv::core
