/*
 * Schedules one pending reconnect attempt. arm stores the attempt and sets the due time to the
 * failure time plus the backoff delay. onNetwork can only move that time earlier. fire runs the
 * attempt once, outside the lock, and counts it. cancel drops the attempt, zeroes the count and
 * stops the timer.
 */
#include "engine/retrier.h"

#include <algorithm>

#include "logx/logx.h"

namespace orv::engine {

// Example: 0 retries gives 5 s, 1 gives 10 s, 5 gives 160 s, and 6 gives 320 s, capped to 300 s.
// Capping the shift at 16 keeps large counts from overflowing.
std::chrono::seconds RetryDelay(int retries) {
  if (retries <= 0) return std::chrono::seconds(5);
  int power = std::min(retries, 16);
  int64_t d = int64_t{5} << power;
  return std::chrono::seconds(std::min<int64_t>(d, 300));
}

// Without a network check a network is always assumed present; without a clock, steady_clock is
// used.
retrier::retrier(std::function<bool()> has_network, Clock now)
    : hasNetwork(has_network ? std::move(has_network) : [] { return true; }),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

retrier::~retrier() { cancel(); }

void retrier::arm(std::function<void()> a) {
  std::lock_guard<std::mutex> lk(mu);
  attempt = std::move(a);
  lastFail = now_();
  auto delay = RetryDelay(retries_);
  logx::Infof("retry: connecting again when there is a network (not sooner than {} s)",
              delay.count());
  scheduleLocked(lastFail + delay);
}

void retrier::cancel() {
  std::unique_ptr<Timer> t;
  {
    std::lock_guard<std::mutex> lk(mu);
    attempt = nullptr;
    retries_ = 0;
    t = std::move(timer);
  }
  if (t) t->Stop();
}

// Example: the second failure at t=0 is due at 10 s. A network notice at t=3 s gives max(5 s, 3 s)
// = 5 s, which is earlier, so the attempt moves to 5 s. A later target is ignored unless no timer
// is pending.
void retrier::onNetwork() {
  std::lock_guard<std::mutex> lk(mu);
  if (!attempt) return;
  auto target = std::max(lastFail + std::chrono::seconds(5), now_());
  if (!timer || target < dueAt) scheduleLocked(target);
}

int retrier::retries() {
  std::lock_guard<std::mutex> lk(mu);
  return retries_;
}

// Replaces any pending timer. A due time already past fires at once, and the weak pointer lets a
// late timer find the retrier gone.
void retrier::scheduleLocked(std::chrono::steady_clock::time_point at) {
  if (timer) timer->Stop();
  dueAt = at;
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(at - now_());
  if (wait.count() < 0) wait = std::chrono::milliseconds(0);
  std::weak_ptr<retrier> self = weak_from_this();
  timer = std::make_unique<Timer>(wait, [self] {
    if (auto r = self.lock()) r->fire();
  });
}

void retrier::fire() {
  std::function<void()> run;
  {
    std::lock_guard<std::mutex> lk(mu);
    // Clearing the timer lets onNetwork schedule again when fire returns without running the
    // attempt.
    timer.reset();
    if (!attempt) return;
    if (!hasNetwork()) return;  // stays armed until onNetwork
    run = std::move(attempt);
    attempt = nullptr;
    ++retries_;
  }
  // The attempt can reach arm or cancel again through a failing launch, so it runs after the lock
  // is released.
  run();
}

}  // namespace orv::engine
