/*
 * Tracks, per thread, which caller the current work serves; scopes nest by saving and restoring
 * the previous pointer.
 */
#include "base/caller.h"

#include <thread>

namespace orv {
namespace {

thread_local const Caller* t_caller = nullptr;

}  // namespace

const Caller* CurrentCaller() { return t_caller; }

CallerScope::CallerScope(const Caller* c) : prev_(t_caller) { t_caller = c; }
CallerScope::~CallerScope() { t_caller = prev_; }

bool CallerGone() {
  const Caller* c = t_caller;
  return c != nullptr && c->gone && c->gone->Fired();
}

void PauseForCaller(std::chrono::milliseconds d) {
  // With a gone signal the wait ends early when the client leaves; otherwise it is a plain sleep.
  const Caller* c = t_caller;
  if (c != nullptr && c->gone) {
    (void)c->gone->WaitFor(d);
    return;
  }
  std::this_thread::sleep_for(d);
}

}  // namespace orv
