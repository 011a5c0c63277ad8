// Subscription parse rate: share-link text bodies (links per second, plain and base64) and a
// large JSON array of configurations (configurations and megabytes per second), each result
// freed again as a caller would. Rates are per second of this thread's CPU time, so a busy
// machine skews them less. Goal for links: at least 200,000 per second.
//
// The JSON body is also parsed by RapidJSON into its DOM (the same bytes, in the same run,
// alternating rounds, and which of the two goes first alternates too); goal: our subscription
// parse at least 0.3x its rate. Each figure has the machine's load beside it.
#include <rapidjson/document.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "load.h"
#include "xconf/subscription.h"

namespace {

std::string Base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 3; k >= 0; --k) out.push_back(a[(n >> (6 * k)) & 63]);
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += {a[n >> 18], a[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {a[n >> 18], a[(n >> 12) & 63], a[(n >> 6) & 63], '='};
  }
  return out;
}

double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Parses body until seconds of CPU time have passed; returns parses per CPU second.
double Rate(const std::string& body, size_t want, double seconds) {
  const double start = ThreadSeconds();
  int runs = 0;
  double took = 0;
  do {
    auto r = orv::xconf::ParseSubscription(body);
    if (!r.ok() || (*r)->size() != want) {
      std::fprintf(stderr, "unexpected parse result\n");
      std::exit(1);
    }
    ++runs;
    took = ThreadSeconds() - start;
  } while (took < seconds);
  return runs / took;
}

// RapidJSON DOM parses of body per CPU second; every parse must yield want elements.
double RapidRate(const std::string& body, size_t want, double seconds) {
  const double start = ThreadSeconds();
  int runs = 0;
  double took = 0;
  do {
    rapidjson::Document d;
    d.Parse(body.data(), body.size());
    if (d.HasParseError() || !d.IsArray() || d.Size() != want) {
      std::fprintf(stderr, "FAIL: RapidJSON did not read the body\n");
      std::exit(1);
    }
    ++runs;
    took = ThreadSeconds() - start;
  } while (took < seconds);
  return runs / took;
}

// The tree alone (jsonx::Parse), no subscription rules.
double TreeRate(const std::string& body, size_t want, double seconds) {
  const double start = ThreadSeconds();
  int runs = 0;
  double took = 0;
  do {
    auto r = orv::jsonx::ParseArray(body);
    if (!r.ok() || (*r)->size() != want) {
      std::fprintf(stderr, "FAIL: jsonx did not read the body\n");
      std::exit(1);
    }
    ++runs;
    took = ThreadSeconds() - start;
  } while (took < seconds);
  return runs / took;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const size_t n = 5000;
  std::string links;
  for (size_t i = 0; i < n; ++i) {
    if (i % 2) {
      links += "vless://0b5b8c2e-1d7a-4c4e-9f0e-" + std::to_string(100000000000 + i) + "@srv" +
               std::to_string(i) +
               ".example.com:443?type=ws&security=tls&path=%2Fws&host=cdn.example.com&sni="
               "cdn.example.com&fp=chrome&alpn=h2,http/1.1#Server%20" +
               std::to_string(i) + "\n";
    } else {
      links += "trojan://pass" + std::to_string(i) + "@198.51.100." + std::to_string(i % 250) +
               ":8443?security=reality&pbk=key&sid=ab12&type=grpc&serviceName=svc&mode=multi#R+" +
               std::to_string(i) + "\n";
    }
  }
  double text = Rate(links, n, seconds);
  std::printf("share-link text:   %.0f links/s (%.1f MB/s) (goal >= 200000: %s) | %s\n", text * n,
              text * links.size() / 1e6, text * n >= 200000 ? "met" : "NOT met",
              orv::bench::Load().c_str());
  std::string b64 = Base64(links);
  double enc = Rate(b64, n, seconds);
  std::printf("share-link base64: %.0f links/s (goal >= 200000: %s) | %s\n", enc * n,
              enc * n >= 200000 ? "met" : "NOT met", orv::bench::Load().c_str());

  std::string json = "[";
  const size_t configs = 2000;
  for (size_t i = 0; i < configs; ++i) {
    if (i) json += ",";
    json +=
        R"({"remarks":"Сервер )" + std::to_string(i) +
        R"(","log":{"loglevel":"warning"},"inbounds":[],"outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"srv.example.com","port":443,"users":[{"id":"0b5b8c2e-1d7a-4c4e-9f0e-3a2b1c0d9e8f","encryption":"none","flow":"xtls-rprx-vision"}]}]},"streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.example.com","fingerprint":"chrome","publicKey":"abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG","shortId":"0123abcd","spiderX":"/"}}},{"tag":"direct","protocol":"freedom"},{"tag":"block","protocol":"blackhole"}],"routing":{"rules":[{"type":"field","ip":["geoip:private"],"outboundTag":"direct"}]}})";
  }
  json += "]";
  // One untimed pass each, so neither side pays for first-touch page faults.
  Rate(json, configs, 0);
  RapidRate(json, configs, 0);
  std::vector<double> ratios;
  for (int round = 1; round <= 3; ++round) {
    // Odd rounds start with the baseline, even rounds with ours.
    bool baseline_first = round % 2 == 1;
    double rj = 0, js = 0, tree = 0;
    if (baseline_first) rj = RapidRate(json, configs, seconds);
    js = Rate(json, configs, seconds);
    tree = TreeRate(json, configs, seconds);
    if (!baseline_first) rj = RapidRate(json, configs, seconds);
    std::printf(
        "JSON round %d (%s first): RapidJSON DOM %.1f MB/s (baseline), ours %.0f "
        "configurations/s (%.1f MB/s, tree alone %.1f MB/s, %.2f MB body), ratio %.3f | %s\n",
        round, baseline_first ? "RapidJSON" : "ours", rj * json.size() / 1e6, js * configs,
        js * json.size() / 1e6, tree * json.size() / 1e6, json.size() / 1e6, js / rj,
        orv::bench::Load().c_str());
    ratios.push_back(js / rj);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("JSON ratio min/median/max: %.3f / %.3f / %.3f (goal >= 0.3): %s\n", ratios[0],
              ratios[1], ratios[2], ratios[1] >= 0.3 ? "met" : "NOT met");
  return 0;
}
