// The network watcher: polls every 2 s for the egress fingerprint (interface and local
// address towards a public resolver, found by a UDP connect that sends nothing, bound around
// the tunnel) and reports "network-restored", "network-change" and "network-wake".
// Start, Stop and HasNetwork may be called from any thread; the callback runs on the poller.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/task.h"

namespace orv::netwatch {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class Watcher {
 public:
  // A stopped watcher with Egress as its fingerprint function.
  explicit Watcher(std::function<void(const std::string&)> on_change);
  // Tests give their own fingerprint function and wall clock.
  Watcher(std::function<void(const std::string&)> on_change, std::function<std::string()> egress,
          WallClock wall);
  ~Watcher();

  void Start();
  void Stop();
  bool HasNetwork();
  // One poll (the poller's step; tests call it directly).
  void poll();

 private:
  const std::function<void(const std::string&)> onChange;
  const std::function<std::string()> egress;
  const WallClock wall_;

  std::mutex mu;
  // State below is protected by mu.
  bool primed = false;
  std::string fp;
  std::chrono::system_clock::time_point lastWall{};
  std::chrono::system_clock::time_point lastRecover{};
  std::shared_ptr<Signal> stop;
  std::shared_ptr<Signal> ended;  // fired when the latest poller has returned
};

// The fingerprint now: "name/address", "tun" when the route leads into the tunnel, "" when
// no route. Takes no lock; may block up to 2 s.
std::string Egress();
// Egress towards the given "host:port" probe addresses (tests use their own).
std::string EgressTo(const std::vector<std::string>& targets);
// The first interface that holds exactly this address, "?" when none.
std::string interfaceOf(const std::string& ip);

}  // namespace orv::netwatch
