/*
 * Finds an egress fingerprint by connecting a UDP socket, which sends nothing, towards probe
 * addresses and reading back the local address it was given, then naming the interface that holds
 * that address. A local address inside the tunnel's own networks yields "tun". Watcher calls its
 * fingerprint function on a background task every kTick and compares the result under mu with the
 * last one. It reports "network-restored", "network-change" or "network-wake", at most once per
 * kDebounce. Start and Stop share the stop and ended signals, and the destructor waits on ended so
 * a running poll finishes before the object goes.
 */
#include "netwatch/netwatch.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "xcore/xcore.h"

namespace orv::netwatch {
namespace {

constexpr auto kTick = std::chrono::seconds(2);
// A wall-clock gap longer than this between two polls with the same fingerprint counts as a wake,
// since polls normally run kTick apart.
constexpr auto kWake = std::chrono::seconds(10);
// A report closer than this to the previous report is dropped.
constexpr auto kDebounce = std::chrono::seconds(5);

// 198.18.0.0/30 and fd00:6f72:7661::/126: the tunnel device's own networks.
bool InTunnel(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    uint32_t a = ntohl(reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr);
    // Masking off the two low bits lets four addresses match, a /30.
    return (a & 0xfffffffcu) == 0xc6120000u;
  }
  if (ss.ss_family == AF_INET6) {
    const uint8_t* b = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr.s6_addr;
    static const uint8_t net[16] = {0xfd, 0x00, 0x6f, 0x72, 0x76, 0x61};
    // The first 15 bytes must match, and only the low two bits of the last byte may vary, the same
    // /126 width.
    return std::memcmp(b, net, 15) == 0 && (b[15] & 0xfc) == 0;
  }
  return false;
}

std::string AddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

bool Unspecified(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr == 0;
  }
  if (ss.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr);
  }
  // Any other family counts as unspecified, so it is never taken as a local address.
  return true;
}

// Local address of a UDP socket connected to target (nothing is sent), bound around the
// tunnel by the socket-control hooks.
bool LocalAddressTowards(const std::string& target, sockaddr_storage* out) {
  std::string host = target;
  std::string port = "53";
  // Splits at the last colon so a bracketed IPv6 host keeps its inner colons; with no colon the
  // port stays 53.
  if (auto c = target.rfind(':'); c != std::string::npos) {
    host = target.substr(0, c);
    port = target.substr(c + 1);
  }
  // Strips the brackets; for example, "[2001:db8::1]" becomes "2001:db8::1".
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // A port that is not a number gives 0 from atoi.
  int p = std::atoi(port.c_str());
  if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof(sockaddr_in6);
  } else {
    return false;
  }
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // BoundControl must succeed before connect, so the local address read back is the one chosen
  // after those hooks ran.
  bool ok = xcore::BoundControl(ss.ss_family == AF_INET ? "udp4" : "udp6", target, fd).ok() &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  if (ok) {
    socklen_t ol = sizeof(*out);
    // An unspecified local address counts as no route.
    ok = ::getsockname(fd, reinterpret_cast<sockaddr*>(out), &ol) == 0 && !Unspecified(*out);
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string interfaceOf(const std::string& ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "?";
  std::string name = "?";
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    sockaddr_storage ss{};
    // Copies only the family's own struct size, because ifa_addr points to a struct of that size,
    // not a full sockaddr_storage.
    std::memcpy(&ss, i->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    // The match is on text, so ip must be in the form inet_ntop writes.
    if (AddrText(ss) == ip) {
      name = i->ifa_name;
      break;
    }
  }
  ::freeifaddrs(list);
  return name;
}

std::string EgressTo(const std::vector<std::string>& targets) {
  for (const auto& t : targets) {
    sockaddr_storage local{};
    // A target that cannot be connected is skipped; the first one that succeeds decides the
    // result.
    if (!LocalAddressTowards(t, &local)) continue;
    if (InTunnel(local)) return "tun";
    std::string addr = AddrText(local);
    return interfaceOf(addr) + "/" + addr;
  }
  return "";
}

std::string Egress() { return EgressTo({"1.1.1.1:53", "[2606:4700:4700::1111]:53"}); }

Watcher::Watcher(std::function<void(const std::string&)> on_change)
    : Watcher(std::move(on_change), Egress, [] { return std::chrono::system_clock::now(); }) {}

Watcher::Watcher(std::function<void(const std::string&)> on_change, std::function<std::string()> eg,
                 WallClock wall)
    : onChange(std::move(on_change)), egress(std::move(eg)), wall_(std::move(wall)) {}

Watcher::~Watcher() {
  Stop();
  std::shared_ptr<Signal> done;
  {
    std::lock_guard<std::mutex> lk(mu);
    done = ended;
  }
  // A poll in progress still uses this object: let it finish (it is bounded by the probe's
  // limits and the callback).
  if (done) done->Wait();
}

void Watcher::Start() {
  std::shared_ptr<Signal> s, done;
  {
    std::lock_guard<std::mutex> lk(mu);
    // A watcher already started returns here, so a second Start adds no second poller.
    if (stop) return;
    stop = std::make_shared<Signal>();
    s = stop;
    ended = std::make_shared<Signal>();
    done = ended;
  }
  // The poller holds its own stop signal; Stop fires it and the poller ends at its next wait.
  Go([this, s, done] {
    // One poll right away, then one after each kTick wait; the loop ends once WaitFor reports that
    // s fired.
    poll();
    while (!s->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kTick))) poll();
    // Fired last, so the destructor's Wait returns only after the poller has stopped touching this
    // object.
    done->Fire();
  });
}

void Watcher::Stop() {
  std::shared_ptr<Signal> s;
  {
    std::lock_guard<std::mutex> lk(mu);
    // Clearing stop lets a later Start create a fresh poller.
    s = std::move(stop);
    stop.reset();
  }
  if (s) s->Fire();
}

bool Watcher::HasNetwork() {
  std::lock_guard<std::mutex> lk(mu);
  // Before the first poll a network is assumed; after it, an empty fingerprint means none.
  return !primed || !fp.empty();
}

void Watcher::poll() {
  // egress and wall_ run outside mu because Egress may block for up to 2 s.
  std::string now_fp = egress();
  auto now = wall_();
  std::string kind;
  {
    std::lock_guard<std::mutex> lk(mu);
    // A route into the tunnel keeps the previous fingerprint, so entering the tunnel is neither a
    // change nor a loss.
    if (now_fp == "tun") now_fp = fp;
    if (!primed) {
      primed = true;
    } else if (fp.empty() && !now_fp.empty()) {
      kind = "network-restored";
    } else if (!fp.empty() && !now_fp.empty() && fp != now_fp) {
      kind = "network-change";
    } else if (!now_fp.empty() && fp == now_fp && lastWall.time_since_epoch().count() != 0 &&
               now - lastWall > kWake) {
      kind = "network-wake";
    }
    fp = now_fp;
    lastWall = now;
    if (!kind.empty()) {
      // For example, a change reported at t and another at t+3 s: the second is dropped, and since
      // fp already holds the new value it is not reported later either.
      if (lastRecover.time_since_epoch().count() != 0 && now - lastRecover < kDebounce) {
        kind.clear();
      } else {
        lastRecover = now;
      }
    }
  }
  // onChange runs outside mu, so it can call HasNetwork without deadlocking.
  if (!kind.empty() && onChange) onChange(kind);
}

}  // namespace orv::netwatch
