// The SOCKS5 client outbound against a loopback SOCKS5 server of the test's own.
#include "core/socks/outbound.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing/testing.h"

namespace orv::core {
namespace {

namespace pt = testing;

class Capture : public LogHandler {
 public:
  void Handle(const LogMessage& m) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!m.access) lines_.push_back(m.content);
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& s : lines_)
      if (s.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The request's one-byte length holds 255 bytes of name. A longer one used to go out cut to 255
// bytes, which sends the flow to another host; it must be refused before the server is dialled.
TEST(SocksOutbound, NameLongerThanTheRequestHoldsIsRefused) {
  std::mutex mu;
  std::vector<std::string> names;  // the names the server was asked for
  pt::TcpServer server([&](int fd) {
    pt::SetTimeout(fd, 5000);
    std::string hello = pt::RecvN(fd, 3);
    if (hello.size() != 3) return;
    pt::SendAll(fd, "\x05\x00", 2);
    std::string head = pt::RecvN(fd, 5);
    if (head.size() != 5 || head[3] != 3) return;
    std::string name = pt::RecvN(fd, uint8_t(head[4]));
    pt::RecvN(fd, 2);
    {
      std::lock_guard<std::mutex> l(mu);
      names.push_back(name);
    }
    // Refused: the test ends here, nothing is relayed.
    pt::SendAll(fd, "\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  });
  auto inst =
      New(fmt::format(R"({{"outbounds":[{{"tag":"out","protocol":"socks","settings":{{"servers":[)"
                      R"({{"address":"127.0.0.1","port":{}}}]}}}}]}})",
                      server.port()));
  ASSERT_TRUE(inst.ok()) << inst.error().message();
  auto out = (*inst)->Outbounds()->Get("out");
  ASSERT_NE(out, nullptr);

  struct Case {
    size_t length;
    bool refused;
  } cases[] = {{255, false}, {256, true}, {300, true}};
  for (const auto& c : cases) {
    std::string name = std::string(c.length - 5, 'a') + ".test";
    auto cap = std::make_shared<Capture>();
    RegisterLogHandler(cap);
    int before = server.accepted();
    pt::RunOn<bool>([&]() -> asio::awaitable<bool> {
      auto ex = co_await asio::this_coro::executor;
      auto [ours, link] = MakePipe(ex);
      Destination d{Network::kTcp, Address::Parse(name), 80};
      co_await out->Process(std::make_shared<Session>(), d, link);
      ours->Close();
      co_return true;
    });
    RegisterLogHandler(nullptr);
    std::lock_guard<std::mutex> l(mu);
    if (c.refused) {
      EXPECT_TRUE(cap->Has("socks: the target name is too long")) << c.length;
      EXPECT_EQ(server.accepted(), before) << c.length;
      EXPECT_TRUE(std::find(names.begin(), names.end(), name.substr(0, 255)) == names.end())
          << c.length << ": the server was asked for the cut name";
    } else {
      EXPECT_FALSE(cap->Has("too long")) << c.length;
      ASSERT_FALSE(names.empty()) << c.length;
      EXPECT_EQ(names.back(), name);
    }
    names.clear();
  }
}

}  // namespace
}  // namespace orv::core
