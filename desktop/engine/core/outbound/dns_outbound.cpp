/*
 * Answers DNS queries carried over a stream or as datagrams. Process and ProcessPacket feed each
 * raw query to Answer and frame or address its reply. Answer looks up address queries with the
 * instance's DNS client and builds the reply itself; other queries go to the client's Exchange or
 * are dropped by configuration.
 */
#include "core/outbound/dns_outbound.h"

#include "core/dns/dns.h"
#include "core/util.h"

namespace orv::core {

namespace {

// Answers A and AAAA queries with the instance's DNS client; other queries are passed on to
// the servers through routing.
class DnsOutbound : public OutboundHandler, public std::enable_shared_from_this<DnsOutbound> {
 public:
  DnsOutbound(Instance* inst, OutboundConfig c) : inst_(inst), c_(std::move(c)) {}
  const std::string& Tag() const override { return c_.tag; }

  // A failed lookup still gets a reply, carrying the rcode from FailureRcode, so the asker hears
  // something. Found addresses go out with a 60-second TTL.
  asio::awaitable<Result<std::vector<uint8_t>>> Answer(const std::vector<uint8_t>& q) {
    auto question = ParseQuery(q);
    if (!question.ok()) co_return question.error();
    DnsClient* dns = inst_->Dns();
    if (question->qtype == kTypeA || question->qtype == kTypeAAAA) {
      auto ips = co_await dns->Lookup(question->name, question->qtype == kTypeA ? 4 : 6);
      if (!ips.ok()) co_return BuildReply(q, {}, 0, FailureRcode(ips.error()));
      co_return BuildReply(q, *ips, 60, 0);
    }
    // A dropped query gets no reply. Over a stream the error ends the loop; over datagrams the
    // spawned task just returns.
    if (c_.non_ip_query == "drop")
      co_return Error("dns: dropped a query that is not for addresses");
    auto a = co_await dns->Exchange(q);
    // No server answered: SERVFAIL at once, so the asker moves on.
    if (!a.ok()) co_return BuildReply(q, {}, 0, 2);
    co_return a;
  }

  asio::awaitable<void> Process(SessionPtr, Destination, StreamPtr link) override {
    error_code ec;
    for (;;) {
      uint8_t len[2];
      co_await ReadFull(*link, asio::buffer(len), ec);
      if (ec) break;
      // Stream DNS puts a two-byte big-endian length before each message: bytes 0x01 0x2c mean a
      // 300-byte query.
      std::vector<uint8_t> q(size_t(len[0] << 8 | len[1]));
      co_await ReadFull(*link, asio::buffer(q), ec);
      if (ec) break;
      auto a = co_await Answer(q);
      if (!a.ok()) break;
      // The reply gets the same prefix, and the casts keep only the low 16 bits of its size.
      std::vector<uint8_t> out{uint8_t(a->size() >> 8), uint8_t(a->size())};
      out.insert(out.end(), a->begin(), a->end());
      co_await link->WriteAll(asio::buffer(out), ec);
      if (ec) break;
    }
    link->Close();
  }

  asio::awaitable<void> ProcessPacket(SessionPtr, Destination dest, PacketStreamPtr link) override {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      Packet p;
      error_code ec;
      // Each query is answered on its own, so a slow one does not hold up the rest.
      Deadline idle(ex, std::chrono::seconds(60), [link] { link->Close(); });
      if (!co_await link->Read(p, ec)) break;
      idle.Cancel();
      // These copies keep the handler and the instance alive while an answer is still pending. The
      // reply goes to the packet's own address, or to dest when it has none.
      auto self = shared_from_this();
      auto keep = inst_->shared_from_this();
      Packet req = p;
      Spawn(ex, [self, keep, req, link, dest]() -> asio::awaitable<void> {
        auto a = co_await self->Answer(req.data);
        if (!a.ok()) co_return;
        error_code e;
        Packet out{req.addr.valid() ? req.addr : dest, *a};
        co_await link->Write(out, e);
      });
    }
    link->Close();
  }

 private:
  Instance* inst_;
  OutboundConfig c_;
};

}  // namespace

OutboundHandlerPtr NewDnsOutbound(Instance* inst, const OutboundConfig& c) {
  return std::make_shared<DnsOutbound>(inst, c);
}

}  // namespace orv::core
