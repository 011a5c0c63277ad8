/*
 * Keeps the name of the interface that carries the default route and makes outgoing sockets leave
 * through it. Start subscribes a netlink socket to link and route events, reads the routes once
 * through Refresh, then runs Run on its own thread. Each burst of events triggers Refresh, which
 * dumps the default routes, picks one with PickDefaultInterface and stores it in current_ under
 * mu_. BindToInterfaceHook reads Current for each socket and applies SO_BINDTODEVICE. Stop wakes
 * the thread through the eventfd, joins it and only then closes both descriptors.
 */
#include "core/tun/autoiface.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace orv::core::tun {

namespace {

// If no socket can be made or the ioctl fails, for instance because the interface has just
// vanished, only the name "lo" counts as loopback.
bool IsLoopbackInterface(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return name == "lo";
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool lo =
      ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 ? (ifr.ifr_flags & IFF_LOOPBACK) != 0 : name == "lo";
  ::close(s);
  return lo;
}

bool IsLoopbackTarget(std::string_view address) {
  if (address.rfind("localhost:", 0) == 0 || address == "localhost") return true;
  std::string_view host = address;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);  // "a.b.c.d:port"; a bare IPv6 literal has several colons
  }
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped())
    ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip.is_loopback();
}

}  // namespace

// Sorts a copy; family holds 4 or 6, so IPv4 comes first. Example: {6, eth0, 100}, {4, wlan0,
// 600}, {4, tun0, 100} with exclude "tun0" sorts to tun0, wlan0, eth0, and "wlan0" wins even
// though eth0 has a lower metric.
std::string PickDefaultInterface(const std::vector<Rtnl::DefaultRoute>& routes,
                                 const std::string& exclude,
                                 const std::function<std::string(int)>& name_of,
                                 const std::function<bool(const std::string&)>& is_loopback) {
  std::vector<Rtnl::DefaultRoute> rs = routes;
  std::stable_sort(rs.begin(), rs.end(), [](const auto& a, const auto& b) {
    if (a.family != b.family) return a.family < b.family;
    return a.metric < b.metric;
  });
  for (const auto& r : rs) {
    std::string name = name_of(r.oif);
    if (name.empty() || name == exclude || is_loopback(name)) continue;
    return name;
  }
  return "";
}

// On an early error return the tracker is destroyed, and its destructor's Stop closes whichever
// descriptors were already opened.
Result<std::shared_ptr<IfaceTracker>> IfaceTracker::Start(std::string exclude) {
  std::shared_ptr<IfaceTracker> t(new IfaceTracker(std::move(exclude)));
  t->events_fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (t->events_fd_ < 0) return Error::Wrap("tun: route events", PosixError("socket", errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(t->events_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Error::Wrap("tun: route events", PosixError("bind", errno));
  t->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (t->wake_fd_ < 0) return Error::Wrap("tun: route events", PosixError("eventfd", errno));
  // Subscribed before the first read, so no change between the two is missed.
  t->Refresh();
  // The raw pointer stays valid because the destructor runs Stop, which joins this thread before
  // any member is destroyed.
  t->thread_ = std::thread([raw = t.get()] { raw->Run(); });
  return t;
}

std::string IfaceTracker::Current() const {
  std::lock_guard<std::mutex> l(mu_);
  return current_;
}

// Uses a fresh rtnetlink socket on each call. On failure the previous interface is kept. The log
// is written outside the lock and only when the name changed.
void IfaceTracker::Refresh() {
  auto nl = Rtnl::Open();
  if (!nl.ok()) {
    Logf(Severity::kWarning, "tun: default interface: {}", nl.error().message());
    return;
  }
  auto routes = (*nl)->DefaultRoutes();
  if (!routes.ok()) {
    Logf(Severity::kWarning, "tun: default interface: {}", routes.error().message());
    return;
  }
  std::string name = PickDefaultInterface(*routes, exclude_, InterfaceName, IsLoopbackInterface);
  std::string old;
  {
    std::lock_guard<std::mutex> l(mu_);
    old = current_;
    current_ = name;
  }
  if (old != name) {
    if (name.empty())
      Log(Severity::kWarning, "tun: no default route through a physical interface");
    else
      Logf(Severity::kInfo, "tun: outgoing connections leave by {}", name);
  }
}

void IfaceTracker::Run() {
  std::vector<char> buf(65536);
  while (!stopped_.load()) {
    pollfd fds[2] = {{events_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    // The one-second timeout rechecks stopped_ even if a wake-up is missed; a timeout or poll
    // error just loops again.
    int n = ::poll(fds, 2, 1000);
    if (n <= 0) continue;
    if (fds[1].revents) break;
    bool changed = false;
    // Drains every queued message, whose contents are never parsed, so a burst of events costs one
    // route dump. The loop ends on EAGAIN from the non-blocking socket, or on any other error.
    for (;;) {
      ssize_t r = ::recv(events_fd_, buf.data(), buf.size(), 0);
      if (r > 0) {
        changed = true;
        continue;
      }
      if (r < 0 && errno == ENOBUFS) {  // events were lost: read the table again anyway
        changed = true;
        continue;
      }
      break;
    }
    if (changed && !stopped_.load()) Refresh();
  }
}

void IfaceTracker::Stop() {
  if (stopped_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // Joining first means Run never polls a descriptor that has already been closed.
  if (thread_.joinable()) thread_.join();
  if (events_fd_ >= 0) ::close(events_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  events_fd_ = wake_fd_ = -1;
}

SocketControl BindToInterfaceHook(std::shared_ptr<IfaceTracker> t) {
  // The lambda holds the shared_ptr, so the tracker lives as long as any copy of the hook. The
  // name is passed without its terminating NUL.
  return [t](std::string_view network, std::string_view address, int fd) -> Status {
    if (IsLoopbackTarget(address)) return OkStatus();
    std::string name = t->Current();
    if (name.empty())
      return Errorf("tun: no physical network interface for {} to {}", network, address);
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(), socklen_t(name.size())) != 0)
      return Error::Wrap(fmt::format("tun: bind to {}", name),
                         PosixError("SO_BINDTODEVICE", errno));
    return OkStatus();
  };
}

}  // namespace orv::core::tun
