// VLESS: a 16-byte user id and the target in one request header; the server answers with a
// version byte and addons, then both sides carry plain data (datagrams with a length prefix).
#include <cstring>

#include "core/protocol/protocols.h"
#include "core/transport/reality/vision.h"

namespace orv::core {

namespace {

class ResponseDecoder : public Decoder {
 public:
  ProtoParse Next(std::span<uint8_t> in, std::span<uint8_t>, size_t* used,
                  std::span<const uint8_t>* plain) override {
    *plain = {};
    if (!done_) {
      if (in.size() < 2) return ProtoParse::kNeedMore;
      if (in[0] != 0) return ProtoParse::kBad;
      size_t n = 2 + size_t(in[1]);
      if (in.size() < n) return ProtoParse::kNeedMore;
      done_ = true;
      *used = n;
      return ProtoParse::kOk;
    }
    if (in.empty()) return ProtoParse::kNeedMore;
    *used = in.size();
    *plain = in;
    return ProtoParse::kOk;
  }
  bool passthrough() const override { return done_; }

 private:
  bool done_ = false;
};

}  // namespace

namespace vless {

std::optional<std::vector<uint8_t>> RequestHeader(const std::array<uint8_t, 16>& id, bool udp,
                                                  const Destination& d) {
  return RequestHeader(id, udp, d, {});
}

std::optional<std::vector<uint8_t>> RequestHeader(const std::array<uint8_t, 16>& id, bool udp,
                                                  const Destination& d,
                                                  std::span<const uint8_t> addons) {
  std::vector<uint8_t> h;
  h.reserve(64 + addons.size());
  h.push_back(0);
  h.insert(h.end(), id.begin(), id.end());
  h.push_back(uint8_t(addons.size()));
  h.insert(h.end(), addons.begin(), addons.end());
  h.push_back(udp ? 2 : 1);
  if (!PutAddress(h, d, kVlessAddress)) return std::nullopt;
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
  bool flow = c.flow == vision::kFlow || c.flow == vision::kFlowUdp443;
  auto h =
      RequestHeader(c.id, false, d, flow ? vision::Addons(vision::kFlow) : std::vector<uint8_t>{});
  if (!h) co_return Error("vless: the target name is too long");
  auto outer = std::dynamic_pointer_cast<tls13::Conn>(conn);
  if (flow && !outer) co_return Errorf("vless: flow {} needs our own TLS client", Quote(c.flow));
  // The flow hands the inner TLS 1.3 records over as they are, which needs TLS 1.3 outside.
  if (flow && outer->version() != 0x0304)
    co_return Errorf("vless: flow {} needs TLS 1.3, the server chose TLS 1.2", Quote(c.flow));
  if (!flow) {
    auto ex = co_await asio::this_coro::executor;
    FirstBytes first{std::move(*h), false};
    co_return NewCodecStream(ex, conn, nullptr, NewResponseDecoder(), std::move(first));
  }
  error_code ec;
  co_await conn->WriteAll(asio::buffer(*h), ec);
  if (ec) co_return Errorf("vless: write: {}", ec.message());
  co_return vision::NewClientStream(outer, c.id);
}

asio::awaitable<Result<PacketConnPtr>> OpenPackets(StreamPtr conn, const ProxyOutboundConfig& c,
                                                   const Destination& d) {
  // Datagrams go without the flow: it pads and copies TCP only.
  auto h = RequestHeader(c.id, true, d);
  if (!h) co_return Error("vless: the target name is too long");
  // The vision flow keeps QUIC out (it would bypass the flow); its plain form allows it.
  if (c.flow == vision::kFlow && d.port == 443)
    co_return Error("vless: the vision flow refuses UDP to port 443");
  error_code ec;
  co_await conn->WriteAll(asio::buffer(*h), ec);
  if (ec) co_return Errorf("vless: write: {}", ec.message());
  PacketFraming f;
  f.put = [](const Packet& p, std::vector<uint8_t>& out) {
    if (p.data.size() > 0xffff) return false;  // dropped like an oversized datagram
    out.push_back(uint8_t(p.data.size() >> 8));
    out.push_back(uint8_t(p.data.size()));
    out.insert(out.end(), p.data.begin(), p.data.end());
    return true;
  };
  // Every datagram comes from the one target of the request.
  f.parse = [](std::span<const uint8_t> in, Destination*, size_t* off, size_t* used) {
    return ParsePacket(in, off, used);
  };
  co_return NewFramedPackets(NewCodecStream(conn, nullptr, NewResponseDecoder()), d, std::move(f));
}

}  // namespace vless

}  // namespace orv::core
