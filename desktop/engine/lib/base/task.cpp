#include "base/task.h"

#include <atomic>
#include <deque>
#include <system_error>
#include <thread>

namespace orv {
namespace {

// Cached pool: a task goes to an idle worker when there is one, else to a new thread.
// Workers idle for 30 s exit.
class Pool {
 public:
  // must_start: fn lives as long as a connection, so waiting in the queue for a worker that
  // is itself such a task could be forever; refuse it instead.
  bool Run(std::function<void()> fn, bool must_start) {
    std::unique_lock<std::mutex> lk(mu_);
    const uint64_t id = ++next_id_;
    queue_.push_back({id, std::move(fn)});
    if (idle_ > static_cast<int>(queue_.size()) - 1) {
      cv_.notify_one();
      return true;
    }
    ++threads_;
    lk.unlock();
    try {
      std::thread([this] { Work(); }).detach();
      return true;
    } catch (const std::system_error&) {
      // Out of tasks: a live worker takes the function later; with none it is dropped.
      lk.lock();
      --threads_;
      if (threads_ > 0 && !must_start) return true;
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->first == id) {
          queue_.erase(it);
          return false;
        }
      }
      return true;  // a worker that came free meanwhile took it
    }
  }
  std::atomic<int> running{0};

 private:
  void Work() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        bool got = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !queue_.empty(); });
        --idle_;
        if (!got) {
          --threads_;
          return;
        }
      }
      auto fn = std::move(queue_.front().second);
      queue_.pop_front();
      lk.unlock();
      running.fetch_add(1);
      try {
        fn();
      } catch (...) {
      }
      fn = nullptr;
      running.fetch_sub(1);
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, std::function<void()>>> queue_;
  uint64_t next_id_ = 0;
  int idle_ = 0;
  int threads_ = 0;
};

Pool& ThePool() {
  static Pool* p = new Pool();  // never destroyed: detached workers may outlive main
  return *p;
}

}  // namespace

bool Go(std::function<void()> fn) { return ThePool().Run(std::move(fn), false); }

bool GoNow(std::function<void()> fn) { return ThePool().Run(std::move(fn), true); }

int RunningTasks() { return ThePool().running.load(); }

void Signal::Fire() {
  std::lock_guard<std::mutex> lk(mu_);
  fired_ = true;
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fired_;
}

bool Signal::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return fired_; });
}

void Signal::Wait() const {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return fired_; });
}

struct Timer::Shot {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool done = false;
};

void Timer::Reset(std::chrono::milliseconds d, std::function<void()> fn) {
  Stop();
  auto shot = std::make_shared<Shot>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    shot_ = shot;
  }
  auto deadline = std::chrono::steady_clock::now() + d;
  Go([shot, deadline, fn = std::move(fn)] {
    {
      std::unique_lock<std::mutex> lk(shot->mu);
      shot->cv.wait_until(lk, deadline, [&] { return shot->stopped; });
      if (shot->stopped) return;
      shot->done = true;
    }
    fn();
  });
}

bool Timer::Stop() {
  std::shared_ptr<Shot> shot;
  {
    std::lock_guard<std::mutex> lk(mu_);
    shot = std::move(shot_);
  }
  if (!shot) return false;
  std::lock_guard<std::mutex> lk(shot->mu);
  if (shot->done || shot->stopped) return false;
  shot->stopped = true;
  shot->cv.notify_all();
  return true;
}

}  // namespace orv
