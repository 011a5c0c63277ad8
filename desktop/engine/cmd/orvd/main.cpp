// orvd: the engine's entry point. `run` is the daemon (what the systemd unit starts); the
// service commands hand over to the installer; `call` and `events` are small clients of the
// engine's own control socket.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "cmd/orvd/daemon.h"
#include "cmd/orvd/install_update.h"
#include "ipc/ipc.h"
#include "jsonx/jsonx.h"
#include "logx/logx.h"
#include "service/service.h"
#include "xcore/xcore.h"

namespace orv {
namespace {

constexpr const char* kUsage =
    "usage: orvd <command>\n"
    "  run         run the engine in the foreground\n"
    "  install     register (or update) and start the system service\n"
    "  uninstall   stop and remove the system service (the data stays)\n"
    "  start       start the installed service\n"
    "  stop        stop the installed service\n"
    "  version     print versions\n"
    "  call <method> [params-json]   send one IPC request\n"
    "  events      print IPC events\n";

// Every failing subcommand exits with 1; the usage errors in main exit with 2.
int Fail(const Error& e) {
  std::fprintf(stderr, "orvd: %s\n", e.message().c_str());
  return 1;
}

std::string Toolchain() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

// For example, "orvd 0.1.2 (<core name> <core version>, gcc 12.2.0, linux/amd64)".
std::string VersionLine() {
  return fmt::format("orvd {} ({} {}, {}, linux/amd64)", EngineVersion(), xcore::CoreName(),
                     xcore::Version(), Toolchain());
}

// Reads lines until the first JSON object without "event"; prints it byte for byte.
int Call(int argc, char** argv) {
  if (argc < 3) return Fail(Error("usage: orvd call <method> [params-json]"));
  std::string method = argv[2];
  // Params are checked only when given; otherwise "{}" is sent. The request always uses id 1.
  std::string params = argc >= 4 ? argv[3] : "{}";
  if (argc >= 4 && !jsonx::Parse(params).ok()) return Fail(Error("params must be JSON"));
  auto fd = ipc::Dial(ipc::SocketPath());
  if (!fd.ok()) return Fail(fd.error());
  std::string req = "{\"id\":1,\"method\":" + jsonx::Marshal(jsonx::Value(method)) +
                    ",\"params\":" + params + "}\n";
  if (auto st = ipc::WriteAll(*fd, req); !st.ok()) {
    ::close(*fd);
    return Fail(st.error());
  }
  // The 180-second deadline covers the whole wait. Each read gets only the time left, clamped at
  // zero once it has passed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  ipc::LineReader r(*fd);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto line = r.Next(static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (!line.ok()) {
      ::close(*fd);
      return Fail(line.error());
    }
    auto obj = jsonx::ParseObject(*line);
    // Event lines and lines that are not JSON objects are skipped. Only the first other object
    // counts as the reply.
    if (!obj.ok() || jsonx::Has(*obj, "event")) continue;
    std::string out = *line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    ::close(*fd);
    // A reply carrying an "error" member makes the command exit with 1.
    return jsonx::Has(*obj, "error") ? 1 : 0;
  }
}

int Events() {
  auto fd = ipc::Dial(ipc::SocketPath());
  if (!fd.ok()) return Fail(fd.error());
  ipc::LineReader r(*fd);
  for (;;) {
    // Runs until the connection fails or ends. The only way out is through Fail, so this always
    // exits with 1.
    auto line = r.Next(-1);
    if (!line.ok() || r.partial()) {
      ::close(*fd);
      return Fail(line.ok() ? Error("EOF") : line.error());
    }
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Each line is prefixed with the local time, for example "09:05:07 {...}".
    std::string out =
        fmt::format("{:02d}:{:02d}:{:02d} {}\n", tm.tm_hour, tm.tm_min, tm.tm_sec, *line);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
}

int Run() {
  // Block the stop signals in every thread; one task takes the first with sigwait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask is set before any thread starts, so every thread inherits it and only sigwait
  // receives SIGINT and SIGTERM.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The detached thread holds its own copy of the shared pointer, so the Signal stays alive after
  // Run returns.
  auto stop = std::make_shared<Signal>();
  std::thread([set, stop] {
    int sig = 0;
    sigwait(&set, &sig);
    stop->Fire();
    // Later signals change nothing: keep taking them.
    for (;;) sigwait(&set, &sig);
  }).detach();
  auto st = service::Run(RunDaemon, *stop);
  if (!st.ok()) return Fail(st.error());
  return 0;
}

}  // namespace
}  // namespace orv

int main(int argc, char** argv) {
  using namespace orv;
  // This must run before any subcommand, because the version line and install-update's
  // newer-version check both read EngineVersion.
  SetEngineVersion("0.1.2");
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "run") return Run();
  if (cmd == "install" || cmd == "uninstall" || cmd == "start" || cmd == "stop") {
    auto st = ServiceCommand(cmd);
    if (!st.ok()) return Fail(st.error());
    // start and stop print nothing on success.
    if (cmd == "install") std::puts("installed and started");
    if (cmd == "uninstall") std::puts("uninstalled");
    return 0;
  }
  if (cmd == "version" || cmd == "-v" || cmd == "--version") {
    std::puts(VersionLine().c_str());
    return 0;
  }
  if (cmd == "call") return Call(argc, argv);
  if (cmd == "events") return Events();
  // Not in the usage text: only the desktop program runs it, through pkexec.
  if (cmd == "install-update") return update::InstallUpdateCommand(argc, argv);
  std::fputs(kUsage, stderr);
  return 2;
}
