#include "core/dns/dns.h"

#include <gtest/gtest.h>

#include "core/testing/testing.h"

namespace orv::core {
namespace {

std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Dns, QueryAndReplyRoundTrip) {
  auto q = BuildQuery(0x1234, "a.example.test", kTypeA);
  ASSERT_TRUE(q.ok());
  auto question = ParseQuery(*q);
  ASSERT_TRUE(question.ok());
  EXPECT_EQ(question->id, 0x1234);
  EXPECT_EQ(question->name, "a.example.test");
  EXPECT_EQ(question->qtype, kTypeA);
  auto reply = BuildReply(
      *q, {asio::ip::make_address("192.0.2.5"), asio::ip::make_address("192.0.2.6")}, 120, 0);
  ASSERT_TRUE(reply.ok());
  auto parsed = ParseReply(*reply, kTypeA);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->id, 0x1234);
  ASSERT_EQ(parsed->ips.size(), 2u);
  EXPECT_EQ(parsed->ips[1].to_string(), "192.0.2.6");
  EXPECT_EQ(parsed->ttl, 120u);
  auto nx = BuildReply(*q, {}, 0, 3);
  ASSERT_TRUE(nx.ok());
  EXPECT_EQ(ParseReply(*nx, kTypeA)->rcode, 3);
  EXPECT_FALSE(ParseQuery(*reply).ok());  // an answer is not a query
  EXPECT_FALSE(ParseReply(B("short"), kTypeA).ok());
  EXPECT_FALSE(BuildQuery(1, "", kTypeA).ok());
}

// The engine's blocking resolver over a list of servers taken in turn, one per connection.
// A server that never answers (a network that blocks the public resolvers) costs one short
// wait: the query goes on to the next server, and the answer is kept for its time to live.
struct Servers {
  testing::UdpServer silent{[](const std::string&) { return std::string(); }};
  testing::DnsServer good{{{"vpn.test", "192.0.2.2"}, {"other.test", "192.0.2.3"}}};
  std::vector<uint16_t> ports;
  std::atomic<int> dials{0};
  std::function<Result<int>(std::string_view)> Dial() {
    return [this](std::string_view network) -> Result<int> {
      uint16_t port = ports[size_t(dials++) % ports.size()];
      int fd = ::socket(AF_INET, (network == "tcp" ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return PosixError("connect", errno);
      }
      return fd;
    };
  }
};

TEST(HostResolver, MovesOnFromAServerThatDoesNotAnswer) {
  using namespace std::chrono_literals;
  Servers s;
  // The system's server does not answer, the next one does.
  s.ports = {s.silent.port(), s.good.port()};
  auto r = NewDnsHostResolver(s.Dial());
  for (int i = 0; i < 3; ++i) {
    auto ips = r->Lookup("vpn.test", 4s);
    ASSERT_TRUE(ips.ok()) << "lookup " << i << ": " << ips.error().message();
    ASSERT_EQ(ips->size(), 1u);
    EXPECT_EQ((*ips)[0].to_string(), "192.0.2.2");
  }
  // Answered once, then kept: the later lookups asked nobody.
  EXPECT_EQ(s.good.count(), 2);  // A and AAAA, on one connection
  EXPECT_EQ(s.dials.load(), 2);
  EXPECT_EQ(s.silent.count(), 2);

  // Names are kept apart; a name that does not exist is final at once.
  auto other = r->Lookup("Other.TEST", 4s);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ((*other)[0].to_string(), "192.0.2.3");
  auto none = r->Lookup("missing.test", 4s);
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().message().find("no such host"), std::string::npos)
      << none.error().message();

  // Nobody answers: an error within the limit.
  Servers dead;
  dead.ports = {dead.silent.port()};
  auto start = std::chrono::steady_clock::now();
  auto lost = NewDnsHostResolver(dead.Dial())->Lookup("vpn.test", 1500ms);
  EXPECT_FALSE(lost.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace orv::core
