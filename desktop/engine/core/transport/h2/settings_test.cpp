// The stream settings of the transports over HTTP: what is read, and what is refused at create.
#include <gtest/gtest.h>

#include "core/transport/transport.h"

namespace orv::core {
namespace {

// Parses the JSON text and hands the object to ParseStreamConfig under the name "s". A JSON syntax
// error comes back as the same kind of Result error, so the tests below treat both failures alike.
Result<StreamConfig> Parse(const char* json) {
  auto o = jsonx::ParseObject(json);
  if (!o.ok()) return o.error();
  return ParseStreamConfig(*o, "s");
}

// Checks that gRPC and XHTTP members reach StreamConfig. The older name "splithttp" is reported as
// network "xhttp", and range strings such as "200-300" fill a min and max pair.
TEST(HttpStreamSettings, GrpcAndXhttpMembers) {
  auto g = Parse(R"({"network":"grpc","security":"tls","tlsSettings":{"serverName":"a.test"},)"
                 R"("grpcSettings":{"serviceName":"svc","multiMode":true,"idle_timeout":60}})");
  ASSERT_TRUE(g.ok()) << g.error().message();
  EXPECT_EQ(g->service_name, "svc");
  EXPECT_TRUE(g->multi_mode);
  auto x = Parse(
      R"({"network":"splithttp","splithttpSettings":{"path":"/p","host":"h.test","mode":"stream-up",)"
      R"("xPaddingBytes":"200-300","scMaxEachPostBytes":"500000-1000000","scMinPostsIntervalMs":10,)"
      R"("extra":{"noGRPCHeader":true,"xmux":{"maxConcurrency":"16-32"}}}})");
  ASSERT_TRUE(x.ok()) << x.error().message();
  EXPECT_EQ(x->network, "xhttp");
  EXPECT_EQ(x->path, "/p");
  EXPECT_EQ(x->host, "h.test");
  EXPECT_EQ(x->mode, "stream-up");
  EXPECT_EQ(x->padding_min, 200);
  EXPECT_EQ(x->padding_max, 300);
  // For "500000-1000000" only the low end is checked here: max_post_bytes holds 500000.
  EXPECT_EQ(x->max_post_bytes, 500000u);
  EXPECT_EQ(x->min_post_interval_ms, 10);
  EXPECT_TRUE(x->no_grpc_header);
  // With no settings object at all, an xhttp config still parses, with mode "auto" and path "/" as
  // defaults.
  auto d = Parse(R"({"network":"xhttp"})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->mode, "auto");
  EXPECT_EQ(d->path, "/");
}

// Each case must fail to parse, and its error message must contain the text in says, so the
// message names the member or the reason that refused it.
TEST(HttpStreamSettings, Refused) {
  struct {
    const char* json;
    const char* says;
  } cases[] = {
      {R"({"network":"xhttp","xhttpSettings":{"mode":"stream-down"}})", "unsupported mode"},
      {R"({"network":"xhttp","xhttpSettings":{"downloadSettings":{"address":"a"}}})",
       "downloadSettings"},
      {R"({"network":"xhttp","xhttpSettings":{"xPaddingBytes":"9-1"}})", "xPaddingBytes"},
      {R"({"network":"xhttp","xhttpSettings":{"unknown":1}})", "unknown"},
      {R"({"network":"xhttp","xhttpSettings":{"extra":{"uplinkHTTPMethod":"PUT"}}})",
       "uplinkHTTPMethod"},
      {R"({"network":"grpc","grpcSettings":{"serviceName":"a\nb"}})", "line breaks"},
      {R"({"network":"grpc","grpcSettings":{"multiMode":"yes"}})", "multiMode"},
      {R"({"network":"grpc","security":"reality"})", "realitySettings"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().message().find(c.says), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace orv::core
