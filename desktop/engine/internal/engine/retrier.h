// The network-aware reconnect timer: after a network failure the launch is tried again
// after 5 s, doubling with every retry up to 300 s, and only while a network is present; a
// network notice brings the attempt forward (never to less than 5 s after the failure).
// Any thread may call it; its lock is never held while the attempt runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/task.h"

namespace orv::engine {

// 5, 10, 20, 40, 80, 160, then 300 seconds.
std::chrono::seconds RetryDelay(int retries);

// Held by shared_ptr: a timer that fires late finds the retrier gone and does nothing.
class retrier : public std::enable_shared_from_this<retrier> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit retrier(std::function<bool()> has_network, Clock now = nullptr);
  ~retrier();

  void arm(std::function<void()> attempt);
  void cancel();
  void onNetwork();
  int retries();

 private:
  void scheduleLocked(std::chrono::steady_clock::time_point at);
  void fire();

  const std::function<bool()> hasNetwork;
  const Clock now_;
  std::mutex mu;
  // State below is protected by mu.
  std::function<void()> attempt;
  int retries_ = 0;
  std::chrono::steady_clock::time_point lastFail{};
  std::unique_ptr<Timer> timer;
  std::chrono::steady_clock::time_point dueAt{};
};

}  // namespace orv::engine
