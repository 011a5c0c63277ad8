/*
 * Keeps one process-wide Logger behind a mutex. Init sets the directory and the stderr copy and
 * opens the file. Write builds a stamped line and appends it, rotating first when the line would
 * take the file past kMaxSize. Close drops the descriptor, so later lines reach only stderr.
 * Rotation moves .2 to .3, .1 to .2 and the live file to .1 before reopening, so at most three old
 * files remain. Limiter counts lines per key in one-second windows under its own mutex and calls
 * its output function outside that lock.
 */
#include "logx/logx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

namespace orv::logx {
namespace {

struct Logger {
  std::mutex mu;
  std::string dir;
  // -1 means no file is open; Write then only copies to stderr when tee is set.
  int fd = -1;
  // Bytes in the current file, seeded from fstat on open because open may find an existing file.
  int64_t size = 0;
  bool tee = false;

  std::string Path() const { return dir + "/orvd.log"; }

  Status OpenLocked() {
    int f = ::open(Path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (f < 0) return PosixError("open " + Path(), errno);
    fd = f;
    size = 0;
    struct stat st {};
    if (::fstat(f, &st) == 0) size = st.st_size;
    return OkStatus();
  }

  void RotateLocked() {
    // If the reopen below fails, fd stays -1 and Write stops writing to the file until Init opens
    // it again.
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::string base = Path();
    ::rename((base + ".2").c_str(), (base + ".3").c_str());
    ::rename((base + ".1").c_str(), (base + ".2").c_str());
    ::rename(base.c_str(), (base + ".1").c_str());
    size = 0;
    (void)OpenLocked();
  }
};

Logger& L() {
  static Logger* l = new Logger();  // outlives every thread that may still log at exit
  return *l;
}

// Retries short writes and EINTR. On any other error it stops and returns the bytes actually
// written, so size counts only what reached the file.
int64_t WriteAll(int fd, std::string_view s) {
  int64_t done = 0;
  while (done < static_cast<int64_t>(s.size())) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - static_cast<size_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += n;
  }
  return done;
}

std::string Stamp() {
  auto now = std::chrono::system_clock::now();
  // Milliseconds within the current second; for example, 12345 ms since the epoch gives 345.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     static_cast<int>(ms.count()));
}

}  // namespace

Status Init(const std::string& dir, bool copy_to_stderr) {
  Logger& l = L();
  std::lock_guard<std::mutex> lk(l.mu);
  l.dir = dir;
  // tee is only ever switched on here, so a later Init with false leaves an earlier true in place.
  if (copy_to_stderr) l.tee = true;
  // With an empty dir, no file is opened and any open descriptor is left as it is.
  if (dir.empty()) return OkStatus();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(fmt::format("mkdir {}: {}", dir, ec.message()));
  ::chmod(dir.c_str(), 0700);
  // A repeated Init closes the old descriptor before opening in the new directory.
  if (l.fd >= 0) {
    ::close(l.fd);
    l.fd = -1;
  }
  return l.OpenLocked();
}

bool StderrIsTerminal() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

void Close() {
  Logger& l = L();
  std::lock_guard<std::mutex> lk(l.mu);
  if (l.fd >= 0) ::close(l.fd);
  l.fd = -1;
}

void Write(char level, std::string_view text) {
  std::string line = Stamp();
  line.push_back(' ');
  line.push_back(level);
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  Logger& l = L();
  std::lock_guard<std::mutex> lk(l.mu);
  if (l.tee) WriteAll(STDERR_FILENO, line);
  if (l.fd < 0) return;
  // Rotation comes before the line that would cross kMaxSize, so each file stays at or under it
  // and that line starts the fresh file.
  if (l.size + static_cast<int64_t>(line.size()) > kMaxSize) {
    l.RotateLocked();
    if (l.fd < 0) return;
  }
  l.size += WriteAll(l.fd, line);
}

void Core(std::string_view level, std::string_view text) {
  // Any level other than info or error, such as debug, is written as 'W'.
  char c = level == "info" ? 'I' : level == "error" ? 'E' : 'W';
  std::string t = "[core] ";
  t.append(text);
  Write(c, t);
}

LogFn InfoFn() {
  return [](std::string_view s) { Info(s); };
}

std::string Limiter::LeftOut(const std::string& key, int64_t n) {
  return fmt::format("log: {} more {} left out", n, key);
}

void Limiter::Log(const std::string& key, std::string_view text) {
  const auto now = std::chrono::steady_clock::now();
  int64_t left_out = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    Window& w = keys_[key];
    // A window older than one second starts afresh; its left-out count is carried out to be
    // reported just before this line.
    if (now - w.start >= std::chrono::seconds(1)) {
      left_out = w.left_out;
      w = Window{now, 0, 0};
    }
    if (w.lines >= per_) {
      ++w.left_out;
      return;
    }
    ++w.lines;
  }
  // out_ runs after mu_ is released, so writing the lines never holds the limiter lock.
  if (left_out > 0) out_(LeftOut(key, left_out));
  out_(text);
}

bool Limiter::Flush() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, int64_t>> counts;
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto it = keys_.begin(); it != keys_.end();) {
      // Windows still inside their second are kept; waiting records whether any of them still
      // holds suppressed lines.
      if (now - it->second.start < std::chrono::seconds(1)) {
        waiting = waiting || it->second.left_out > 0;
        ++it;
        continue;
      }
      if (it->second.left_out > 0) counts.emplace_back(it->first, it->second.left_out);
      // Expired windows are erased, so the map holds only keys seen within the last second.
      it = keys_.erase(it);
    }
  }
  for (const auto& [key, n] : counts) out_(LeftOut(key, n));
  return waiting;
}

Limiter& Limited() {
  static auto* l = new Limiter([](std::string_view s) { Warn(s); });
  return *l;
}

}  // namespace orv::logx
