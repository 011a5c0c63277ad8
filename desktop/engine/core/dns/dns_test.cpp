#include "core/dns/dns.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orv::core
