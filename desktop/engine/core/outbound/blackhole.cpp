/*
 * Provides an outbound handler that ends every connection and datagram flow without forwarding
 * anything, optionally answering a stream first with a fixed HTTP 403 response.
 */
#include "core/outbound/blackhole.h"

namespace orv::core {

namespace {

class Blackhole : public OutboundHandler {
 public:
  explicit Blackhole(OutboundConfig c) : c_(std::move(c)) {}
  const std::string& Tag() const override { return c_.tag; }
  asio::awaitable<void> Process(SessionPtr, Destination, StreamPtr link) override {
    if (c_.http_response) {
      static const char kResp[] =
          "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nCache-Control: max-age=3600, public\r\n"
          "Content-Length: 0\r\n\r\n";
      error_code ec;
      // sizeof minus one leaves out the array's terminating NUL. A failed write is ignored, and
      // the link is closed either way.
      co_await link->WriteAll(asio::buffer(kResp, sizeof kResp - 1), ec);
      link->ShutdownWrite();
    }
    link->Close();
  }
  asio::awaitable<void> ProcessPacket(SessionPtr, Destination, PacketStreamPtr link) override {
    link->Close();
    co_return;
  }

 private:
  OutboundConfig c_;
};

}  // namespace

OutboundHandlerPtr NewBlackhole(const OutboundConfig& c) { return std::make_shared<Blackhole>(c); }

}  // namespace orv::core
