// Helpers for the package's tests: temporary directories and small file operations.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Declared so Child::Start can pass the current environment on to posix_spawn.
extern char** environ;

namespace orv::platform::testing {

// Creates a unique directory under the system temp dir, aborting if mkdtemp fails, and deletes it
// with all its contents on destruction. Copying is deleted so there is only one owner to remove
// it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orv-platform-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (p == nullptr) std::abort();
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Only joins strings with "/", e.g. dir / "a/b" gives path() + "/a/b"; nothing is created.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Creates missing parent directories, replaces any old content, then chmods after closing, so the
// final mode is exactly mode whatever the umask.
inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& path) {
  struct stat s {};
  // lstat, so a dangling symlink still counts as existing.
  return lstat(path.c_str(), &s) == 0;
}

// Follows symlinks and keeps setuid, setgid and sticky bits along with the permissions; 0 when
// stat fails.
inline mode_t ModeOf(const std::string& path) {
  struct stat s {};
  if (stat(path.c_str(), &s) != 0) return 0;
  return s.st_mode & 07777;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Records whether name was set and its old value, then sets it or, for nullptr, unsets it; the
  // destructor restores exactly that earlier state.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

inline std::string SelfExe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A started child whose fd 3 is a pipe back to us; it writes a line there when it reached
// the step it waits at.
struct Child {
  pid_t pid = -1;
  int ready = -1;

  // Spawns argv[0] as a path with the parent's environment followed by env. The pipe's write end
  // becomes fd 3, stdout goes to /dev/null, and the child leads its own process group so Kill can
  // signal the whole group. If pipe2 fails, pid and ready both stay -1.
  static Child Start(std::vector<std::string> argv, const std::vector<std::string>& env) {
    Child c;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 copies don't keep O_CLOEXEC, so fd 3 survives exec while both original pipe ends close
    // in the child.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    if (posix_spawn(&c.pid, av[0], &fa, &attr, av.data(), ev.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // With the parent's write end closed, reads hit EOF once every process holding fd 3 has closed
    // it.
    close(fds[1]);
    c.ready = fds[0];
    return c;
  }

  // The line the child reported, "" when it ended (or 20 s passed) without one.
  std::string WaitReady() {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{ready, POLLIN, 0};
      // A timeout, a poll error, or EOF ends the wait with whatever was read so far, which may
      // include text after the newline.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[256];
      ssize_t n = read(ready, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // Kills the child's whole group and reaps it; returns the wait status.
  int Kill() {
    // The negative pid signals the process group that Start created.
    kill(-pid, SIGKILL);
    return Wait();
  }
  int Wait() {
    int status = 0;
    // Retries only on EINTR; the returned status is as waitpid fills it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close(ready);
    return status;
  }
};

}  // namespace orv::platform::testing
