// The engine's one log: "orvd.log" in the log directory, rotated at 2 MiB keeping three old
// files, with an optional copy on stderr. One process-wide logger; every thread may log.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace orv::logx {

// A logging function handed to other packages (the info log, as a value).
using LogFn = std::function<void(std::string_view)>;
// The proxy core's log sink: level word ("info", "error", ...) and text.
using CoreSink = std::function<void(std::string_view level, std::string_view text)>;

Status Init(const std::string& dir, bool copy_to_stderr);
bool StderrIsTerminal();
void Close();

void Write(char level, std::string_view text);
void Core(std::string_view level, std::string_view text);

inline void Info(std::string_view text) { Write('I', text); }
inline void Warn(std::string_view text) { Write('W', text); }
inline void Err(std::string_view text) { Write('E', text); }

template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Write('I', fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Warnf(fmt::format_string<Args...> f, Args&&... args) {
  Write('W', fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Write('E', fmt::format(f, std::forward<Args>(args)...));
}

// The info log as a LogFn value.
LogFn InfoFn();

// Lines any local user can make the engine write at will (a refused request, a client let
// go): per key (say, one user's refusals) at most per_second lines a second are written; the
// rest are counted, and once that second is over the count goes out in a line of its own,
// "log: N more <key> left out", at the key's next line or the next Flush. Any thread.
class Limiter {
 public:
  explicit Limiter(LogFn out, int per_second = 5) : out_(std::move(out)), per_(per_second) {}
  void Log(const std::string& key, std::string_view text);
  // Writes the counts whose second is over; true while counts are still waiting.
  bool Flush();

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int lines = 0;
    int64_t left_out = 0;
  };
  static std::string LeftOut(const std::string& key, int64_t n);

  const LogFn out_;
  const int per_;
  std::mutex mu_;
  std::unordered_map<std::string, Window> keys_;  // guarded by mu_
};

// The process-wide limiter that writes warnings to the log; the socket server flushes it.
Limiter& Limited();

// Size at which the file rotates (2 MiB).
constexpr int64_t kMaxSize = 2 * 1024 * 1024;

}  // namespace orv::logx
