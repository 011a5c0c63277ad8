#include "core/transport/user_agent.h"

#include "core/transport/tls13/hello.h"

namespace orv::core {

namespace {

// The agents of the browser versions the hello shapes imitate (the Chrome and Firefox ones
// are those of the recorded hellos).
constexpr const char* kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/156.0.0.0 Safari/537.36";
constexpr const char* kEdge =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/156.0.0.0 Safari/537.36 Edg/156.0.0.0";
constexpr const char* kFirefox =
    "Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0";
constexpr const char* kSafari =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/18.5 Safari/605.1.15";
constexpr const char* kIos =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 18_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/18.5 Mobile/15E148 Safari/604.1";
constexpr const char* kOkHttp = "okhttp/4.12.0";

const char* AgentOf(const std::string& browser) {
  if (browser == "firefox") return kFirefox;
  if (browser == "safari") return kSafari;
  if (browser == "ios") return kIos;
  if (browser == "android") return kOkHttp;
  if (browser == "edge") return kEdge;
  return kChrome;  // "chrome", "randomized" (built on Chrome's hello), and no shape at all
}

}  // namespace

std::string BrowserUserAgent(const std::string& fingerprint) {
  if (fingerprint != "random") return AgentOf(fingerprint);
  // "random" is one browser for the whole process; its shape names which.
  static const std::string picked = AgentOf(tls13::Resolve("random").name);
  return picked;
}

std::string ShapeUserAgent(const StreamConfig& sc) {
  if (sc.security == "tls") return BrowserUserAgent(sc.tls.fingerprint);
  if (sc.security == "reality") return BrowserUserAgent(sc.reality.fingerprint);
  return BrowserUserAgent("");
}

}  // namespace orv::core
