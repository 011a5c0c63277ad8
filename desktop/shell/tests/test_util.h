// Helpers for desktop tests: spinning the default GLib main loop until a condition holds.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>

namespace orv::shell::testing {

// Runs the default main context until pred() is true or ms pass; returns pred().
inline bool spin_until(const std::function<bool()>& pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    bool fired = false;
    guint wake = g_timeout_add(
        10,
        [](gpointer p) -> gboolean {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        &fired);
    g_main_context_iteration(nullptr, TRUE);
    if (!fired) g_source_remove(wake);
  }
  return true;
}

// Runs the default main context for ms.
inline void spin_for(int ms) {
  bool done = false;
  g_timeout_add(
      static_cast<guint>(ms),
      [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &done);
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace orv::shell::testing
