// A one-shot timer on the GLib main loop. Main loop only; destroying or stopping it cancels
// the pending run. The callback may destroy the timer itself.
#pragma once

#include <glib.h>

#include <functional>

namespace orv::shell {

class Timer {
 public:
  Timer() = default;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { stop(); }

  void start(unsigned ms, std::function<void()> fn) {
    stop();
    fn_ = std::move(fn);
    id_ = g_timeout_add(ms, &Timer::fire, this);
  }
  void stop() {
    if (id_) g_source_remove(id_);
    id_ = 0;
    fn_ = nullptr;
  }
  bool active() const { return id_ != 0; }

 private:
  static gboolean fire(gpointer p) {
    auto* t = static_cast<Timer*>(p);
    t->id_ = 0;
    auto fn = std::move(t->fn_);
    t->fn_ = nullptr;
    if (fn) fn();
    return G_SOURCE_REMOVE;
  }
  guint id_ = 0;
  std::function<void()> fn_;
};

}  // namespace orv::shell
