// Small coroutine helpers shared by the core's parts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/net.h"

namespace orv::core {

// Runs fn once when the time runs out, unless cancelled first. Lives on the executor of the
// coroutine that made it; use it from there only.
class Deadline {
 public:
  Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration d,
           std::function<void()> fn);
  ~Deadline() { Cancel(); }
  void Cancel();

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : timer(ex) {}
    asio::steady_timer timer;
    bool cancelled = false;
    std::function<void()> fn;
  };
  std::shared_ptr<State> st_;
};

// Spawns a coroutine on ex and forgets it; an escaping exception is logged, never thrown on.
void Spawn(asio::any_io_executor ex, std::function<asio::awaitable<void>()> fn);

}  // namespace orv::core
