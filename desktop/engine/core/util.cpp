/*
 * Implements the one-shot Deadline timer and the fire-and-forget Spawn. Deadline's timer, callback
 * and cancelled flag live in shared state that the pending wait also holds, so the wait can
 * complete after the Deadline is destroyed.
 */
#include "core/util.h"

#include "core/core.h"

namespace orv::core {

Deadline::Deadline(asio::any_io_executor ex, std::chrono::steady_clock::duration d,
                   std::function<void()> fn)
    : st_(std::make_shared<State>(ex)) {
  st_->fn = std::move(fn);
  st_->timer.expires_after(d);
  st_->timer.async_wait([st = st_](error_code ec) {
    // The flag catches a wait that had already expired and was queued when Cancel ran, since
    // timer.cancel() no longer aborts it then.
    if (ec || st->cancelled) return;
    if (st->fn) st->fn();
    st->fn = nullptr;
  });
}

void Deadline::Cancel() {
  if (!st_ || st_->cancelled) return;
  st_->cancelled = true;
  st_->fn = nullptr;
  st_->timer.cancel();
}

void Spawn(asio::any_io_executor ex, std::function<asio::awaitable<void>()> fn) {
  asio::co_spawn(
      ex, [fn = std::move(fn)]() -> asio::awaitable<void> { co_await fn(); },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          Logf(Severity::kError, "core: task failed: {}", x.what());
        } catch (...) {
          Log(Severity::kError, "core: task failed");
        }
      });
}

}  // namespace orv::core
