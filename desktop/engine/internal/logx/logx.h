// The engine's one log: "orvd.log" in the log directory, rotated at 2 MiB keeping three old
// files, with an optional copy on stderr. One process-wide logger; every thread may log.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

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

// Size at which the file rotates (2 MiB).
constexpr int64_t kMaxSize = 2 * 1024 * 1024;

}  // namespace orv::logx
