// Tasks and timers for the engine's control plane: plain threads behind one small utility.
// Go() runs a function on a pooled thread (idle threads are reused, never a fixed cap, so a
// blocked task cannot starve the others). Any thread may call everything here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace orv {

// Runs fn on a worker thread. An exception escaping fn is swallowed (and counted) so a
// task cannot take the process down; callers that must report it catch it themselves.
// False when no thread could be had (the system is out of tasks) and fn will not run; while
// other workers live, fn waits for one of them instead.
bool Go(std::function<void()> fn);

// Like Go, but false unless fn starts at once on an idle worker or a new thread: for tasks as
// long-lived as a client connection, which must not queue behind other such tasks.
bool GoNow(std::function<void()> fn);

// Number of Go tasks currently running (for leak checks in tests).
int RunningTasks();

// A one-shot signal, like closing a channel: Fire() wakes every waiter, forever after.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  // Waits up to d; true when fired.
  bool WaitFor(std::chrono::milliseconds d) const;
  void Wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// A one-shot timer that runs fn on a task after d unless stopped first. Stop() returns true
// when it prevented the run. Reset() re-arms it with a new delay.
class Timer {
 public:
  Timer() = default;
  Timer(std::chrono::milliseconds d, std::function<void()> fn) { Reset(d, std::move(fn)); }
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void Reset(std::chrono::milliseconds d, std::function<void()> fn);
  bool Stop();

 private:
  struct Shot;
  std::mutex mu_;
  std::shared_ptr<Shot> shot_;
};

}  // namespace orv
