// Follows the interface of the default route (never the tunnel device, never loopback)
// through rtnetlink route and link events, and the socket-control hook that binds sockets
// to it. Current() may be called from any thread; the tracker must outlive its hooks only
// as a shared_ptr, which the hook holds.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/tun/device.h"

namespace orv::core::tun {

// The physical interface among default routes: IPv4 before IPv6, then the lowest metric;
// interfaces named exclude or for which is_loopback holds are skipped. "" when none.
std::string PickDefaultInterface(const std::vector<Rtnl::DefaultRoute>& routes,
                                 const std::string& exclude,
                                 const std::function<std::string(int)>& name_of,
                                 const std::function<bool(const std::string&)>& is_loopback);

class IfaceTracker {
 public:
  // Reads the current default route and follows changes on a thread of its own until Stop.
  static Result<std::shared_ptr<IfaceTracker>> Start(std::string exclude);
  ~IfaceTracker() { Stop(); }
  std::string Current() const;
  // Stops following; Current keeps the last interface.
  void Stop();
  // Reads the routes again (also called on every route or link event).
  void Refresh();

 private:
  explicit IfaceTracker(std::string exclude) : exclude_(std::move(exclude)) {}
  void Run();

  const std::string exclude_;
  mutable std::mutex mu_;
  std::string current_;  // guarded by mu_
  int events_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

// The hook: SO_BINDTODEVICE to the tracker's interface, except for loopback destinations
// and "localhost:" targets; fails when there is no physical interface (an unbound socket
// would loop back into the tunnel).
SocketControl BindToInterfaceHook(std::shared_ptr<IfaceTracker> t);

}  // namespace orv::core::tun
