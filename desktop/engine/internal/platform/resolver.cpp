// The engine's own lookups around the tunnel: a dial function over the system's upstream
// servers, installed as the process resolver's only way to its servers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace orv::platform {

std::vector<std::string> overrideServers(const std::vector<std::string>& upstreams) {
  std::vector<std::string> out = upstreams;
  for (const char* fallback : {"1.1.1.1", "8.8.8.8"}) {
    if (std::find(out.begin(), out.end(), fallback) == out.end()) out.emplace_back(fallback);
  }
  return out;
}

// Any server containing a colon is bracketed, so "2001:db8::1" gives "[2001:db8::1]:53"; this
// string is what the control hook sees and what dial errors name.
std::string dnsAddress(std::string_view server) {
  if (server.find(':') != std::string_view::npos) return fmt::format("[{}]:53", server);
  return fmt::format("{}:53", server);
}

namespace {

// Opens one socket to server on port 53 and returns it connected and in blocking mode. Server must
// be a literal IPv4 or IPv6 address, and network must start with "tcp" or "udp". The socket is
// nonblocking only so that the connect wait can be bounded by limit.
Result<int> dialOne(std::string_view network, const std::string& server,
                    const SocketControl& control, std::chrono::milliseconds limit) {
  // These are prefix checks, so "tcp4" or "udp6" pass too; the family actually used comes from the
  // parsed address, not from any suffix.
  bool tcp = network.rfind("tcp", 0) == 0;
  if (!tcp && network.rfind("udp", 0) != 0) return Errorf("dial {}: unknown network", network);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, server.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(53);
    len = sizeof(*v4);
  } else if (inet_pton(AF_INET6, server.c_str(), &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(53);
    len = sizeof(*v6);
  } else {
    return Errorf("dns server {}: not an IP address", Quote(server));
  }
  std::string address = dnsAddress(server);
  // The label is rebuilt from the parsed family, e.g. "udp" with server "::1" gives "udp6".
  std::string net = std::string(tcp ? "tcp" : "udp") + (family == AF_INET ? "4" : "6");
  int fd = socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return PosixError("socket", errno);
  // Every failure after socket() goes through here, so the fd is closed and the error names both
  // network and address.
  auto fail = [&](Error e) -> Result<int> {
    close(fd);
    return Error::Wrap(fmt::format("dial {} {}", net, address), e);
  };
  if (tcp) {
    // Keepalive probes start after 30 s idle and repeat every 30 s.
    int on = 1, secs = 30;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
  }
  // The hook gets the fd before connect, so it can apply options that must be set before
  // connecting; a failing hook ends the dial.
  if (control) {
    if (auto st = control(net, address, fd); !st.ok()) return fail(st.error());
  }
  // A UDP connect returns at once. EINPROGRESS means a TCP handshake is still pending, so the loop
  // waits for writability until the deadline.
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return fail(PosixError("connect", errno));
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The remaining time is recomputed on every pass, so retries after EINTR never stretch the
      // total wait past limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail(Error("i/o timeout"));
      pollfd p{fd, POLLOUT, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(PosixError("poll", errno));
      if (r == 0) return fail(Error("i/o timeout"));
      break;
    }
    // Writability only means the attempt finished; SO_ERROR tells whether it succeeded, e.g. a
    // refused connection shows up here.
    int err = 0;
    socklen_t el = sizeof(err);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return fail(PosixError("connect", err));
  }
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Serialises overrides and their undos.
std::mutex& overrideMu() {
  // A function-local static, so the mutex exists on first use by either OverrideResolver or an
  // undo.
  static std::mutex mu;
  return mu;
}

}  // namespace

// Returns a dial function that picks servers round-robin from a counter shared by all copies of
// the function. For example, calls 0, 1, 2 over {"a", "b"} dial a, b, a. With an empty list, every
// call fails.
ResolverDial RotatingDial(std::vector<std::string> servers, SocketControl control,
                          std::chrono::milliseconds connect_limit) {
  auto next = std::make_shared<std::atomic<uint64_t>>(0);
  auto list = std::make_shared<const std::vector<std::string>>(std::move(servers));
  return [list, next, control = std::move(control),
          connect_limit](std::string_view network) -> Result<int> {
    if (list->empty()) return Error("no DNS servers");
    // Relaxed ordering is enough because the counter only spreads calls and publishes nothing
    // else; the modulo keeps any value in range.
    uint64_t i = next->fetch_add(1, std::memory_order_relaxed);
    return dialOne(network, (*list)[i % list->size()], control, connect_limit);
  };
}

// Installs a resolver built from the upstreams plus fallbacks and returns its undo. If any of the
// three hooks is missing, nothing is installed and the undo does nothing.
std::function<void()> OverrideResolver(const std::vector<std::string>& upstreams,
                                       const ResolverHooks& hooks) {
  if (!hooks.make || !hooks.swap || !hooks.current) return [] {};
  std::shared_ptr<void> mine = hooks.make(RotatingDial(overrideServers(upstreams), hooks.control));
  std::shared_ptr<void> previous;
  {
    // The swap here and the check-and-swap in the undo share this mutex, so an undo can't slip
    // between another override's steps.
    std::lock_guard lock(overrideMu());
    previous = hooks.swap(mine);
  }
  // The flag makes the undo idempotent: only its first call may put previous back.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The lambda holds both mine and previous, so previous stays alive until it can be restored.
  return [hooks, mine, previous, done] {
    std::lock_guard lock(overrideMu());
    if (done->exchange(true)) return;
    // A later override stays in place; only our own is taken back.
    if (hooks.current() == mine) hooks.swap(previous);
  };
}

}  // namespace orv::platform
