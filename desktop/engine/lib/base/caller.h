// Who the calling thread's work is for: the control socket sets it while a client's request
// runs, so code far below (a download, a refusal's log line) can tell the user and whether
// anyone still waits for the result. Per thread; nothing is set outside a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/task.h"

namespace orv {

struct Caller {
  uint32_t uid = 0;
  std::shared_ptr<const Signal> gone;  // fired once the client that asked has gone away
};

// The current thread's caller, or nullptr.
const Caller* CurrentCaller();

// Sets the current thread's caller for its lifetime.
class CallerScope {
 public:
  explicit CallerScope(const Caller* c);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  const Caller* prev_;
};

// True when the current work's client has gone: nobody waits for what it makes.
bool CallerGone();
// Waits d, less when the current work's client goes away meanwhile.
void PauseForCaller(std::chrono::milliseconds d);

}  // namespace orv
