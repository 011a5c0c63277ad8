// External commands: spawned from an argument vector (no shell), output and error collected
// together, the whole process group killed at the time limit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

// The current environment, passed unchanged to posix_spawn.
extern char** environ;

namespace orv::platform {

namespace {

// A directory fails the S_ISREG test even when it has execute permission.
bool isExecutable(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Returns -1 when the kernel lacks pidfd_open, and RunCommand then checks for the exit with
// waitpid between short polls.
int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// For example, "exit 3" gives "exit status 3", and death by SIGTERM gives "signal: " followed by
// strsignal's text.
std::string exitText(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", strsignal(WTERMSIG(status)));
  return "unknown exit";
}

}  // namespace

// The full path of a program: name itself when it holds a slash, else the first executable
// file of that name along PATH; "" when there is none.
std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutable(name) ? name : "";
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "";
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // Empty PATH entries are skipped, so PATH "/a::/b" tries /a/name and then /b/name. An unset
    // PATH finds nothing.
    if (!dir.empty()) {
      std::string cand = std::string(dir) + "/" + name;
      if (isExecutable(cand)) return cand;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return "";
}

CommandResult RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandResult res;
  if (argv.empty()) {
    res.status = Error("empty command");
    return res;
  }
  std::string prog = lookPath(argv[0]);
  if (prog.empty()) {
    res.status = Errorf("exec: {}: executable file not found in $PATH", Quote(argv[0]));
    return res;
  }
  int fds[2];
  // O_CLOEXEC keeps the read end out of the child. dup2 onto fds 1 and 2 gives the child copies
  // without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    res.status = PosixError("pipe", errno);
    return res;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads /dev/null, so a program that reads stdin sees end of file at once.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and default handling for SIGPIPE, SIGINT and SIGTERM,
  // whatever the parent has set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so the time limit ends whatever it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int err = posix_spawn(&pid, prog.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops its write end, so read returns 0 only once every process holding the pipe has
  // exited or been killed.
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    res.status = PosixError("exec " + argv[0], err);
    return res;
  }

  // milliseconds::max() means no deadline, and poll then waits with -1.
  const bool unlimited = limit == std::chrono::milliseconds::max();
  auto deadline = unlimited ? std::chrono::steady_clock::time_point::max()
                            : std::chrono::steady_clock::now() + limit;
  int pidfd = pidfdOpen(pid);
  bool pipe_open = true, exited = false, timed_out = false;
  int status = 0;
  char buf[4096];
  // The loop runs until the output reaches end of file and the exit has been seen, or the deadline
  // passes.
  while (pipe_open || !exited) {
    if (!exited && pidfd < 0) {
      // No pidfd: look for the exit between reads.
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) exited = true;
    }
    int wait_ms = -1;
    if (!unlimited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // Clamped so the remaining time fits poll's int timeout.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    pollfd pfd[2];
    int n = 0;
    if (pipe_open) pfd[n++] = {fds[0], POLLIN, 0};
    if (!exited && pidfd >= 0) pfd[n++] = {pidfd, POLLIN, 0};
    // Without a pidfd, each wait lasts at most 20 ms so waitpid is checked often.
    if (!exited && pidfd < 0) wait_ms = wait_ms < 0 ? 20 : std::min(wait_ms, 20);
    if (n == 0) break;
    int pr = poll(pfd, static_cast<nfds_t>(n), wait_ms);
    // EINTR retries. Any other poll error ends the loop and is then handled like a time-out.
    if (pr < 0) {
      if (errno == EINTR) continue;
      timed_out = true;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (pfd[i].revents == 0) continue;
      if (pfd[i].fd == fds[0]) {
        ssize_t r = read(fds[0], buf, sizeof(buf));
        if (r > 0) {
          res.output.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          pipe_open = false;
        }
      } else if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
      }
    }
  }
  if (timed_out) {
    // The child leads its own process group, so -pid reaches everything it started; the child
    // itself is then signalled directly.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  if (!exited) {
    // Blocks until the child is reaped, retrying on EINTR.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (pidfd >= 0) close(pidfd);
  close(fds[0]);
  if (timed_out) {
    // For example, a 300 ms limit reports "<argv[0]> killed after 300 ms". Output read before the
    // kill is kept.
    res.status = Errorf("{} killed after {} ms", argv[0], limit.count());
  } else if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    res.status = Error(exitText(status));
  }
  return res;
}

}  // namespace orv::platform
