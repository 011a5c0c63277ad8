// The engine client: one connection to the engine's control socket, made and remade by the
// connection manager, requests matched to replies by id, engine events relayed to the page.
// Everything runs on the GLib main loop; the mutex-guarded slots of a threaded design are
// plain state owned by the loop. Daemon and the hooks must outlive the client.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "src/lib/timer.h"
#include "src/plugins/bridge.h"

namespace orv::shell {

inline constexpr const char* kServiceUnavailable = "The Orvantide VPN service is not running";
inline constexpr const char* kServiceTimeout = "The VPN service did not answer in time";

BridgeError service_unavailable();
BridgeError service_timeout();

// The current connection's outgoing lines, written in order by the connection's writer.
class LineQueue {
 public:
  explicit LineQueue(GOutputStream* out);
  ~LineQueue();
  bool push(std::string line);  // false once the writer has ended
  void close();
  bool closed() const { return closed_; }

 private:
  static void on_written(GObject*, GAsyncResult*, gpointer);
  void pump(const std::shared_ptr<LineQueue>& self);
  friend class EngineClient;
  std::weak_ptr<LineQueue> self_;
  GOutputStream* out_;
  GCancellable* cancel_;
  std::deque<std::string> lines_;
  std::string current_;
  bool writing_ = false;
  bool closed_ = false;
};

struct Daemon {
  std::shared_ptr<LineQueue> writer;  // the writer slot: set exactly while connected
  struct Pending {
    Done done;
    std::unique_ptr<Timer> deadline;
  };
  std::unordered_map<std::uint64_t, Pending> pending;
  std::atomic<std::uint64_t> next_id{0};
  std::atomic<bool> connected{false};
};

struct EngineOptions {
  std::string socket_path = "/run/orvantide-vpn.sock";
  std::chrono::milliseconds backoff_initial{300};
  std::chrono::milliseconds backoff_max{5000};
  std::chrono::milliseconds wait_poll{200};
  std::chrono::milliseconds wait_limit{8000};
  std::chrono::milliseconds reply_timeout{120000};
  std::size_t read_buffer = 8192;
  std::string pkexec = "pkexec";        // looked up on PATH
  std::string exe_dir;                  // empty: the running program's own folder
  std::optional<std::string> appimage;  // the APPIMAGE variable, read at start-up
  std::string version;                  // the program's own version
};

struct EngineHooks {
  std::function<void(const std::string& plugin, const std::string& event, Json data)> emit;
  std::function<void(const std::string& event, const Json& data)> set_tray_state;
};

// The engine program candidates, relative to the desktop program's folder, in order.
extern const char* const kEngineCandidates[4];

// The engine program shipped beside the running one; nullopt when there is none.
std::optional<std::string> engine_path(const EngineOptions& o);
// Starts "pkexec <engine> install" without waiting; a missing engine or a failed start is
// dropped. Returns the engine path it started, for tests.
std::optional<std::string> install_engine(const EngineOptions& o);

class EngineClient {
 public:
  EngineClient(Daemon& d, EngineOptions o, EngineHooks h);
  ~EngineClient();
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;

  void run();  // the connection manager; call once
  void request(const std::string& method, Json params, Done done);
  const EngineOptions& options() const { return opts_; }

 private:
  struct Conn;
  struct Waiter;
  void attempt();
  static void on_connected(GObject*, GAsyncResult*, gpointer);
  void connected(GSocketConnection* sc);
  void read_next(const std::shared_ptr<Conn>& c);
  static void on_line(GObject*, GAsyncResult*, gpointer);
  void handle_line(const char* line, std::size_t len);
  void lost(const std::shared_ptr<Conn>& c);
  void look(const std::shared_ptr<Waiter>& w);
  void send(const std::shared_ptr<Waiter>& w, const std::shared_ptr<LineQueue>& q);
  void on_startup();

  Daemon& d_;
  EngineOptions opts_;
  EngineHooks hooks_;
  GSocketClient* client_ = nullptr;
  GCancellable* cancel_ = nullptr;
  std::shared_ptr<Conn> conn_;
  std::chrono::milliseconds delay_;
  bool installer_ran_ = false;
  Timer retry_;
  std::set<std::shared_ptr<Waiter>> waiting_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orv::shell
