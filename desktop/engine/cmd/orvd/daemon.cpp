#include "cmd/orvd/daemon.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "allow/allow.h"
#include "engine/engine.h"
#include "health/health.h"
#include "ipc/ipc.h"
#include "jsonx/jsonx.h"
#include "logx/logx.h"
#include "platform/platform.h"
#include "service/service.h"
#include "xcore/probe.h"
#include "xcore/xcore.h"

namespace orv {
namespace {

struct EngineConfig {
  std::string UserAgent;
  std::string CoreLogLevel;
  // Where the latency probe and the health checker's download go ("host" or "host:port");
  // empty: the built-in public hosts.
  std::string CheckHost;
  std::string SpeedTestHost;
};

// Points the probes at the operator's hosts.
void ApplyProbeHosts(const EngineConfig& c) {
  if (!c.CheckHost.empty()) {
    xcore::CheckEndpoint ep = xcore::GetCheckEndpoint();
    ep.host = c.CheckHost;
    auto colon = c.CheckHost.rfind(':');
    if (colon != std::string::npos && c.CheckHost.find(':') == colon) {
      int port = std::atoi(c.CheckHost.c_str() + colon + 1);
      if (port > 0 && port < 65536) {
        ep.host = c.CheckHost.substr(0, colon);
        ep.port = port;
      }
    }
    xcore::SetCheckEndpoint(ep);
  }
  if (!c.SpeedTestHost.empty()) health::SetSpeedTestHost(c.SpeedTestHost);
}

EngineConfig ReadEngineConfig(const std::string& dir) {
  EngineConfig c;
  std::ifstream f(dir + "/engine.json");
  if (!f) return c;
  std::stringstream ss;
  ss << f.rdbuf();
  auto o = jsonx::ParseObject(ss.str());
  if (!o.ok()) return c;
  jsonx::Value ua = jsonx::Get(*o, "userAgent");
  jsonx::Value level = jsonx::Get(*o, "coreLogLevel");
  if (auto* s = ua.as_string()) c.UserAgent = *s;
  if (auto* s = level.as_string()) c.CoreLogLevel = *s;
  jsonx::Value check = jsonx::Get(*o, "checkHost");
  jsonx::Value speed = jsonx::Get(*o, "speedTestHost");
  if (auto* s = check.as_string()) c.CheckHost = *s;
  if (auto* s = speed.as_string()) c.SpeedTestHost = *s;
  return c;
}

// Hands events to the socket server once it exists; drops them before that.
class Emitter {
 public:
  void Emit(std::string_view event, const jsonx::Value& data) {
    std::shared_ptr<ipc::Server> s;
    {
      std::lock_guard<std::mutex> lk(mu_);
      s = server_;
    }
    if (s) s->Broadcast(event, data);
  }
  void SetTarget(std::shared_ptr<ipc::Server> s) {
    std::lock_guard<std::mutex> lk(mu_);
    server_ = std::move(s);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<ipc::Server> server_;
};

}  // namespace

Status ServiceCommand(const std::string& cmd) {
  if (cmd == "install") return service::Install();
  if (cmd == "uninstall") return service::Uninstall();
  if (cmd == "start") return service::Start();
  if (cmd == "stop") return service::Stop();
  return Errorf("unknown service command {}", cmd);
}

Status RunDaemon(const Signal& stop) {
  // Blocks from 512 KiB up (long control lines and their replies) are mapped and unmapped on
  // their own, and a thread's heap shrinks once its free top passes glibc's default instead of
  // a limit raised by the largest block seen: what a burst on the control socket took does not
  // stay resident in the per-thread heaps, which malloc_trim leaves as they are.
  ::mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  std::string dir;
  if (auto st = platform::EnsureDataDir(&dir); !st.ok()) {
    return Error::Wrap(fmt::format("data directory {}", dir), st.error());
  }
  if (auto st = logx::Init(dir + "/logs", logx::StderrIsTerminal()); !st.ok()) {
    std::fprintf(stderr, "log: %s\n", st.error().message().c_str());
  }
  xcore::SetLogSink([](std::string_view level, std::string_view text) { logx::Core(level, text); });
  logx::Infof("orvd {} starting ({} {}, linux/amd64, data {})", engine::Version(),
              xcore::CoreName(), xcore::Version(), dir);
  if (!platform::IsElevated()) {
    logx::Warn("not running as root/SYSTEM: the TUN interface and routes will fail");
  }
  EngineConfig cfg = ReadEngineConfig(dir);
  xcore::SetLogLevel(cfg.CoreLogLevel);
  ApplyProbeHosts(cfg);

  auto allowlist = allow::New(dir, logx::InfoFn());
  auto emitter = std::make_shared<Emitter>();
  engine::Hooks hooks;
  // Tests run the watchdog on a shorter tick and a lower busy level (so that what a busy test
  // machine can load the engine with counts); the service never sets them.
  if (const char* t = std::getenv("ORVD_TEST_WATCHDOG_TICK_MS"); t && std::atoi(t) > 0) {
    hooks.watchdogTick = std::chrono::milliseconds(std::atoi(t));
  }
  if (const char* c = std::getenv("ORVD_TEST_WATCHDOG_BUSY_CORES"); c && std::atof(c) > 0) {
    hooks.watchdogBusyCores = std::atof(c);
  }
  auto eng = engine::Engine::New(
      dir, allowlist,
      [emitter](std::string_view event, const jsonx::Value& data) { emitter->Emit(event, data); },
      cfg.UserAgent, std::move(hooks));
  auto server =
      ipc::Server::New([eng](const std::string& method,
                             const jsonx::Object& params) { return eng->Handle(method, params); },
                       logx::InfoFn(), engine::Engine::Lane);
  emitter->SetTarget(server);

  std::string path = ipc::SocketPath();
  auto ln = server->Listen(path);
  if (!ln.ok()) {
    logx::Errorf("ipc: {}", ln.error().message());
    logx::Close();
    return ln.error();
  }
  logx::Infof("ipc: listening on {}", path);
  std::thread serve([server, l = *ln] {
    if (auto st = server->Serve(l); !st.ok()) logx::Errorf("ipc: {}", st.error().message());
  });

  eng->Start();
  stop.Wait();

  logx::Info("stopping");
  server->Close();
  auto done = std::make_shared<Signal>();
  Go([done, eng] {
    eng->Shutdown();
    done->Fire();
  });
  if (!done->WaitFor(std::chrono::seconds(15))) {
    logx::Warn("shutdown took too long, exiting anyway");
  }
  serve.join();
  // The engine's emitter holds the server and the server's handler the engine: let go.
  emitter->SetTarget(nullptr);
  ::unlink(path.c_str());
  logx::Info("stopped");
  logx::Close();
  return OkStatus();
}

}  // namespace orv
