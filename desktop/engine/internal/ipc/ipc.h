// The engine's control socket: newline-delimited JSON requests, replies and broadcast events
// on a Unix stream socket.
// Server: New, Listen, Serve on a thread of its own (one event loop for every client),
// Broadcast and Close from any thread. Quick methods run on the loop itself, methods that
// change the engine's state one at a time in the order they were read, the others on a few
// worker tasks, so the handler is called from several threads at once.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/caller.h"
#include "base/error.h"
#include "jsonx/jsonx.h"
#include "logx/logx.h"

namespace orv::ipc {

// Longest accepted request line (a line of exactly this length is fine).
constexpr size_t kMaxLine = 1 << 20;
// Lines waiting for one client before a broadcast drops it.
constexpr size_t kQueueSize = 256;
// Requests of one client waiting for a worker or its reply; beyond this (or with kQueueSize
// lines unwritten) the client is not read, so one that floods requests and never reads its
// replies is held back by its own socket.
constexpr int kMaxInflight = 64;
// Bytes of one client's requests in progress beyond which it is not read; a client whose
// replies behind the one being written pass kMaxOwedBytes does not read them and is let go,
// so a client costs the engine a few MB at most.
constexpr size_t kHoldBytes = 1 << 20;
constexpr size_t kMaxOwedBytes = 4 << 20;
// Bytes of requests and replies that pass before the loop, once idle and no task holds a
// request, gives freed memory back to the system: one settings change with long lists is
// enough (its handler frees many times what its lines carry).
constexpr size_t kTrimAfter = 1 << 20;
// Connected clients; a connection beyond this is closed at once, with a log line.
constexpr size_t kMaxClients = 256;
// Of those, places only root may take, so no other user can keep root out.
constexpr size_t kRootReserve = 32;
// Connections of one user other than root; beyond this that user's new ones are closed (logged
// once per user), so one user opening connections cannot take the others' places.
constexpr int kMaxClientsPerUser = 32;
// Of the places of users other than root, those only a user's first connection may take: users
// holding many cannot leave a newcomer without one.
constexpr size_t kFirstReserve = 32;
// Worker tasks running the methods that are not quick, for all clients together.
constexpr int kMaxWorkers = 16;
// Of those, workers users other than root never take, so root's requests always find one.
constexpr int kRootWorkers = 2;
// And workers only a user with nothing running may take, so a user's first request starts at
// once however busy the others keep theirs. The rest are shared out among the users who want
// them, the share shrinking as more users wait.
constexpr int kFirstWorkers = 4;
// Requests of one user other than root waiting on the ordered lane; while that many wait, a
// client of that user with one more is not read.
constexpr int kMaxOrderedPerUser = 16;

// A method handler: result value (null for none) or an error; the code of the first coded
// error along the error's chain goes into the reply, "failed" when there is none.
using Handler =
    std::function<Result<jsonx::Value>(const std::string& method, const jsonx::Object& params)>;

// Where a method runs.
enum class Lane {
  kWorker,   // on one of the workers, beside other requests
  kQuick,    // answers at once without waiting on anything: on the socket's loop itself
  kOrdered,  // changes the engine's state: one at a time, in the order the loop read them
};
using LaneFn = std::function<Lane(std::string_view method)>;

// ORVD_SOCKET when set and not empty, else "/run/orvantide-vpn.sock".
std::string SocketPath();

// CPU time, in nanoseconds, that every server of the process spent serving clients: their
// loops' turns that moved requests or replies, and the time of the methods run on their tasks,
// up to a minute of it per method (one past that is running away). The watchdog leaves it out
// of the engine's own use.
int64_t ServingCPU();

// A listening socket from Listen.
struct Listener {
  int fd = -1;
  std::string path;
};

// Always held by shared_ptr (New): worker tasks keep the server alive until they end.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // Without a lane function every method runs on a worker.
  static std::shared_ptr<Server> New(Handler handle, logx::LogFn logf, LaneFn lane = nullptr) {
    return std::shared_ptr<Server>(new Server(std::move(handle), std::move(logf), std::move(lane)));
  }
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Result<Listener> Listen(const std::string& path);
  // The event loop; returns without error once Close has been called.
  Status Serve(Listener ln);
  void Close();
  // One event line to every client, never waiting.
  void Broadcast(std::string_view event, const jsonx::Value& data);

  // Encoded reply and event lines (with the line feed), for tests and the client side.
  static std::string EncodeResult(const std::string& raw_id, const jsonx::Value& result);
  static std::string EncodeError(const std::string& raw_id, const std::string& code,
                                 const std::string& message);
  static std::string EncodeEvent(std::string_view event, const jsonx::Value& data);
  // How many times servers of this process gave freed memory back (for tests).
  static uint64_t Trims();

 private:
  Server(Handler handle, logx::LogFn logf, LaneFn lane);
  struct Client;
  struct Job {
    uint64_t client = 0;
    uint32_t uid = 0;  // the connection's user
    std::string raw_id, method;
    jsonx::Object params;
    size_t bytes = 0;                    // length of the request line
    std::shared_ptr<const Signal> gone;  // the client's: fired when it goes
  };
  // Requests waiting, one queue per user, users taking turns.
  struct Lanes {
    // later: a user's next turn comes once its job is Done, so a user who arrives while it
    // runs goes first.
    explicit Lanes(bool later = false) : later(later) {}
    const bool later;
    std::map<uint32_t, std::deque<Job>> jobs;
    std::deque<uint32_t> turns;           // users with waiting requests, next first
    std::unordered_set<uint32_t> active;  // users out of turns while their job runs (later)
    size_t queued = 0;
    void Push(Job job);
    // Takes the first waiting job of the first user in turn that may go (root's first).
    template <class MayGo>
    bool Take(Job* job, MayGo may_go);
    void Done(uint32_t uid);
    // Drops the waiting jobs of one client; returns how many.
    size_t DropClient(uint64_t client, uint32_t uid);
    size_t Waiting(uint32_t uid) const;
  };
  struct Posted {
    uint64_t client = 0;  // 0: an event for every client
    std::shared_ptr<const std::string> line;
    size_t bytes = 0;  // the request's length, for a reply
    uint32_t uid = 0;  // the user the reply is for
  };

  // The loop and what only its thread touches.
  bool Accept(int lfd);
  void OnEvent(Client& c, uint32_t events);
  void TakeLines(Client& c);
  void Flush(Client& c);
  void Touch(Client& c);
  void SettleTouched();
  void Interest(Client& c);
  void Queue(Client& c, std::shared_ptr<const std::string> line);
  void Drop(Client& c);
  void DrainPosted();
  void Dispatch(Client& c, std::string_view line);
  void Submit(Client& c, Job job);
  void SubmitOrdered(Client& c, Job job);
  void Refuse(Client& c, const Job& job);
  void Unpark(uint32_t uid);
  void Post(Posted p);
  void Work();
  void WorkOrdered();
  bool MayStartLocked(uint32_t uid) const;
  bool WorkersIdle();   // no task holds a request: every one has been freed
  void StartWorkers();  // for waiting jobs a freed share now lets go
  bool Admit(uint32_t uid);
  Result<jsonx::Value> Call(const std::string& method, const jsonx::Object& params,
                            const Caller& caller);
  static std::string Reply(const std::string& raw_id, const Result<jsonx::Value>& res);

  const Handler handle_;
  const logx::LogFn logf_;
  const LaneFn lane_;
  // Lines a user can make the server write at will: a few a second per user, with a count.
  logx::Limiter limited_;

  int ep_ = -1;
  uint64_t next_id_ = 16;  // ids below are the listener's and the wake-up's
  std::unordered_map<uint64_t, std::unique_ptr<Client>> clients_;
  std::vector<uint64_t> ready_;    // clients with whole lines left to take
  std::vector<uint64_t> touched_;  // clients to flush and look at again this turn
  std::vector<uint64_t> dead_;     // clients to erase at the end of this turn
  bool refusing_ = false;          // the client bound was hit and logged
  bool starved_ = false;           // a request found no task, and that was logged
  size_t churn_ = 0;               // bytes through the loop since memory was last given back
  uint64_t moved_ = 0;             // bytes read and written, ever
  int64_t parse_ns_ = 0;           // the loop's thread time in Dispatch, ever
  std::unordered_map<uint32_t, int> user_clients_;  // connections per user
  size_t others_ = 0;                               // connections of users other than root
  size_t others_more_ = 0;                          // those beyond each user's first
  std::unordered_set<uint32_t> refused_users_;      // refused and logged, until room again
  // Clients holding a state change their user has no room for yet, per user, oldest first.
  std::unordered_map<uint32_t, std::deque<uint64_t>> parked_;

  std::mutex mu_;
  bool closed_ = false;                  // guarded by mu_
  std::vector<Posted> posted_;           // guarded by mu_: lines for the loop to deliver
  bool woken_ = false;                   // guarded by mu_: the loop has been told
  std::atomic<bool> any_posted_{false};  // read by the loop without mu_
  int wake_fd_ = -1;                     // eventfd that wakes the loop

  std::mutex jobs_mu_;
  // State below is protected by jobs_mu_.
  Lanes jobs_;                                   // waiting requests for the workers
  std::unordered_map<uint32_t, int> user_busy_;  // workers inside a method, per user
  int workers_ = 0;
  int running_ = 0;            // workers inside a method
  int others_running_ = 0;     // of those, for users other than root
  Lanes ordered_;              // state changes, in the order each user's clients sent them
  bool ordered_task_ = false;  // a task runs them
};

// Client side: a Unix stream connection with a 5-second limit.
Result<int> Dial(const std::string& path, int timeout_ms = 5000);

// Reads one line (without its line feed) from fd; fails at end of stream, on a read error,
// after the deadline (timeout_ms < 0 waits forever) or when the line exceeds max_len.
class LineReader {
 public:
  explicit LineReader(int fd, size_t max_len = kMaxLine) : fd_(fd), max_(max_len) {}
  Result<std::string> Next(int timeout_ms);
  // True when the last line returned had no line feed (the stream ended after it).
  bool partial() const { return partial_; }

 private:
  bool partial_ = false;
  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;
};

// Writes all of s; an error on failure.
Status WriteAll(int fd, std::string_view s);

}  // namespace orv::ipc
