// A VLESS + REALITY + vision share link, turned into a server configuration and run by the
// real core, carries traffic to our REALITY test server (written from the protocols' public
// descriptions: this checks consistency, not interop with other servers).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/core.h"
#include "core/testing/reality_server.h"
#include "core/testing/testing.h"
#include "jsonx/jsonx.h"
#include "xconf/links.h"

namespace orv::xconf {
namespace {

using namespace core::testing;

constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr std::array<uint8_t, 16> kId = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                                         0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

// The share link's configuration with a SOCKS inbound in place of the empty list.
core::InstancePtr StartLink(const std::string& link, uint16_t socks, std::string* error) {
  auto cfg = BuildLinkConfig(link);
  if (!cfg.ok()) {
    *error = cfg.error().message();
    return nullptr;
  }
  std::string text = jsonx::Marshal(*cfg);
  std::string in =
      fmt::format(R"("inbounds":[{{"tag":"in","protocol":"socks","listen":"127.0.0.1","port":{},)"
                  R"("settings":{{"auth":"noauth","udp":true}}}}])",
                  socks);
  size_t at = text.find(R"("inbounds":[])");
  if (at == std::string::npos) {
    *error = "no empty inbounds in " + text;
    return nullptr;
  }
  text.replace(at, 13, in);
  auto inst = core::New(text);
  if (!inst.ok()) {
    *error = inst.error().message() + " in " + text;
    return nullptr;
  }
  Status st = (*inst)->Start();
  if (!st.ok()) *error = st.error().message();
  return *inst;
}

TEST(RealityShareLink, VlessRealityVisionCarriesTraffic) {
  HttpServer http;
  auto sid = core::reality::ParseShortId("0123abcd");
  ASSERT_TRUE(sid.ok());
  core::realitytest::Server srv(kId, {*sid}, FreePort());
  for (const char* fp : {"chrome", "firefox", "ios", "android", "random", "randomized"}) {
    SCOPED_TRACE(fp);
    std::string link = fmt::format(
        "vless://{}@127.0.0.1:{}?encryption=none&flow=xtls-rprx-vision&security=reality"
        "&sni=www.example.test&fp={}&pbk={}&sid=0123abcd&spx=%2Fsearch%3Fq%3D1&type=tcp"
        "#REALITY%20test",
        kUuid, srv.port(), fp, srv.PublicKey());
    uint16_t socks = FreePort();
    std::string error;
    auto inst = StartLink(link, socks, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(HttpThrough(socks, http.port(), 300 * 1024), "");
    EXPECT_EQ(HttpThrough(socks, http.port(), 10), "");
    inst->Close();
  }
  EXPECT_EQ(srv.authenticated, 12);
  EXPECT_EQ(srv.vision_flows, 12);
  EXPECT_EQ(srv.fallbacks, 0);
}

TEST(RealityShareLink, WrongKeyFailsTheConnection) {
  HttpServer http;
  auto sid = core::reality::ParseShortId("0123abcd");
  // A key of another server: the server takes us for a visitor and hands us to the site,
  // which is not there.
  core::realitytest::Server srv(kId, {*sid}, FreePort());
  std::string link = fmt::format(
      "vless://{}@127.0.0.1:{}?flow=xtls-rprx-vision&security=reality&sni=www.example.test"
      "&pbk=B6N8vBQgk8i3VdwbEOhstCY3StFqqFPtC9_AsrhtHHw&sid=0123abcd&type=tcp",
      kUuid, srv.port());
  uint16_t socks = FreePort();
  std::string error;
  auto inst = StartLink(link, socks, &error);
  ASSERT_EQ(error, "");
  EXPECT_NE(HttpThrough(socks, http.port(), 10), "");
  EXPECT_EQ(srv.authenticated, 0);
  EXPECT_GE(srv.fallbacks, 1);
  inst->Close();
}

}  // namespace
}  // namespace orv::xconf
