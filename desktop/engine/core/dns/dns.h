// DNS messages (through ldns) and the core's DNS client, whose queries enter the instance's
// routing under the configured tag.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/core.h"
#include "core/transport/h2/h2.h"

namespace orv::core {

inline constexpr uint16_t kTypeA = 1, kTypeAAAA = 28;

struct DnsQuestion {
  uint16_t id = 0;
  std::string name;  // without the final dot
  uint16_t qtype = 0;
};

struct DnsReply {
  uint16_t id = 0;
  int rcode = 0;
  bool truncated = false;
  std::vector<asio::ip::address> ips;
  uint32_t ttl = 0;  // the smallest TTL of the address records
};

Result<std::vector<uint8_t>> BuildQuery(uint16_t id, std::string_view name, uint16_t qtype);
Result<DnsQuestion> ParseQuery(const std::vector<uint8_t>& wire);
Result<DnsReply> ParseReply(const std::vector<uint8_t>& wire, uint16_t qtype);
// An answer to a query with the given addresses (rcode 0) or an error code.
Result<std::vector<uint8_t>> BuildReply(const std::vector<uint8_t>& query,
                                        const std::vector<asio::ip::address>& ips, uint32_t ttl,
                                        int rcode);

// NewDnsHostResolver's resolvers take one server per connection: a server that has not
// answered within a second gets the query sent on to the next one as well. Answers are kept
// per name for their time to live (at most an hour, a few hundred names). This one keeps them
// per scope as well, which names the servers they came from: an answer kept under another
// scope is not used.
std::shared_ptr<HostResolver> NewScopedDnsHostResolver(
    std::function<Result<int>(std::string_view network)> dial, std::function<std::string()> scope);

// Kind of a lookup's error when the servers answered but named no address.
inline constexpr const char* kNoAddress = "dns.no_address";
// The answer code a failed lookup is reported with: 3 for a name that does not exist, 0 when
// the servers answered without an address, else 2 (SERVFAIL): no server answered, and the
// asker may move on at once instead of waiting out its own time-out.
int FailureRcode(const Error& e);

// One TLS client session over any stream (OpenSSL with memory buffers), verifying the
// server's certificate against the system's store and the host name.
class TlsStream : public Stream {
 public:
  // alpn: the protocols to offer ("" each); Alpn() tells what the server chose.
  static asio::awaitable<Result<std::shared_ptr<TlsStream>>> Connect(
      StreamPtr inner, std::string host, std::vector<std::string> alpn = {});
  std::string Alpn() const;
  ~TlsStream() override;
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override;
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override;
  void ShutdownWrite() override {}
  void Close() override { inner_->Close(); }

 private:
  TlsStream() = default;
  asio::awaitable<bool> Flush(error_code& ec);
  StreamPtr inner_;
  void* ssl_ = nullptr;
  void* rbio_ = nullptr;
  void* wbio_ = nullptr;
};

class DnsClient {
 public:
  DnsClient(Instance* inst, DnsConfig c);
  // Addresses of a domain as the query strategy allows (IPv4 first), or an error.
  // family: 4 or 6 to ask only that family.
  asio::awaitable<Result<std::vector<asio::ip::address>>> Lookup(std::string domain,
                                                                 int family = 0);
  // A query as it stands (other record types), answered by the first server that answers.
  asio::awaitable<Result<std::vector<uint8_t>>> Exchange(std::vector<uint8_t> query);

  static constexpr std::chrono::seconds kTimeout{4};
  // A server whose exchange failed is not asked again for this long: the queries meanwhile
  // fail at once (the next server, or SERVFAIL to the asker) instead of each waiting.
  static constexpr std::chrono::seconds kRememberFailure{5};

 private:
  // Ask, unless the server failed moments ago.
  asio::awaitable<Result<std::vector<uint8_t>>> Ask(const DnsServerConfig& s,
                                                    const std::vector<uint8_t>& query);
  asio::awaitable<Result<std::vector<uint8_t>>> AskServer(const DnsServerConfig& s,
                                                          const std::vector<uint8_t>& query);
  asio::awaitable<Result<std::vector<uint8_t>>> AskUdp(const DnsServerConfig& s,
                                                       const std::vector<uint8_t>& query);
  asio::awaitable<Result<std::vector<uint8_t>>> AskTcp(const DnsServerConfig& s,
                                                       const std::vector<uint8_t>& query);
  asio::awaitable<Result<std::vector<uint8_t>>> AskDoh(const DnsServerConfig& s,
                                                       const std::vector<uint8_t>& query);
  asio::awaitable<Result<std::vector<asio::ip::address>>> LookupType(const std::string& domain,
                                                                     uint16_t qtype);
  SessionPtr NewSession();
  // A stream to d: through the instance's routing, or dialled directly for a "+local" server.
  asio::awaitable<Result<StreamPtr>> OpenStream(const DnsServerConfig& s, const Destination& d);
  // Datagrams to d, through the instance's routing.
  PacketStreamPtr OpenPackets(asio::any_io_executor ex, const Destination& d);
  // Hands the far end of a pipe to the routing, as a connection of the client's own session.
  void Route(const Destination& d, std::variant<StreamPtr, PacketStreamPtr> far);

  Instance* inst_;
  DnsConfig c_;
  std::mutex mu_;
  struct Entry {
    std::vector<asio::ip::address> ips;
    std::chrono::steady_clock::time_point expires;
  };
  std::map<std::pair<std::string, uint16_t>, Entry> cache_;
  // Servers that failed, until when they are left alone.
  std::map<std::string, std::chrono::steady_clock::time_point> failed_;
  // HTTP/2 connections to DNS-over-HTTPS servers, by URL; closed with the instance.
  std::mutex h2_mu_;
  std::map<std::string, h2::ConnectionPtr> h2_;

 public:
  ~DnsClient();
};

}  // namespace orv::core
