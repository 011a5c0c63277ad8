#include "ipc/ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/task.h"

namespace orv::ipc {
namespace {

using jsonx::Value;

std::string TempSock(const std::string& tag) {
  return "/tmp/orv-ipc-" + tag + "-" + std::to_string(::getpid()) + ".sock";
}

Result<Value> TestHandler(const std::string& m, const jsonx::Object& p) {
  if (m == "echo") return Value(p);
  if (m == "panic") throw std::runtime_error("boom");
  if (m == "coded") return Error::Wrap("context", Error::Forbidden("not allowed"));
  if (m == "plain") return Error("plain failure");
  if (m == "slow") {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return Value("slow");
  }
  if (m == "nothing") return Value();
  if (m == "spin") {
    // Burns 300 ms of this thread's processor time.
    timespec start{}, now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    volatile uint64_t x = 0;
    do {
      for (int i = 0; i < 10000; ++i) x = x + 1;
      ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) <
             300000000L);
    return Value("spun");
  }
  return Error::Coded("unknown_method", "unknown method " + Quote(m));
}

// Every case runs twice: with each method on a worker, and with all but "slow" answered on
// the socket's loop itself.
class ServerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& ch : name) {
      if (ch == '/') ch = '_';
    }
    path_ = TempSock(name);
    LaneFn quick;
    if (GetParam()) {
      quick = [](std::string_view m) { return m == "slow" ? Lane::kWorker : Lane::kQuick; };
    }
    server_ = Server::New(
        [this](const std::string& m, const jsonx::Object& p) -> Result<Value> {
          if (m == "announce") {
            server_->Broadcast("note", Value(p));
            return Value("done");
          }
          return TestHandler(m, p);
        },
        [this](std::string_view s) {
          std::lock_guard<std::mutex> lk(log_mu_);
          log_.emplace_back(s);
        },
        quick);
    auto ln = server_->Listen(path_);
    ASSERT_TRUE(ln.ok()) << ln.error().message();
    serve_ = std::thread([this, ln = *ln] { serve_status_ok_ = server_->Serve(ln).ok(); });
  }
  void TearDown() override {
    server_->Close();
    if (serve_.joinable()) serve_.join();
    ::unlink(path_.c_str());
  }
  int Connect() {
    auto fd = Dial(path_);
    EXPECT_TRUE(fd.ok());
    return fd.ok() ? *fd : -1;
  }
  // Sends one line and returns the next reply line.
  std::string RoundTrip(int fd, const std::string& line) {
    EXPECT_TRUE(WriteAll(fd, line + "\n").ok());
    LineReader r(fd);
    auto got = r.Next(5000);
    return got.ok() ? *got : "ERR:" + got.error().message();
  }
  bool Logged(const std::string& s) {
    std::lock_guard<std::mutex> lk(log_mu_);
    for (const auto& l : log_) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }

  std::string path_;
  std::shared_ptr<Server> server_;
  std::thread serve_;
  std::atomic<bool> serve_status_ok_{false};
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_P(ServerTest, RepliesByLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"({"id":7,"method":"nothing"})", R"({"id":7,"result":null})"},
      {R"({"id":"a7","method":"nothing"})", R"({"id":"a7","result":null})"},
      {R"({"method":"nothing"})", R"({"id":null,"result":null})"},
      {R"({"id":1,"method":"echo","params":null})", R"({"id":1,"result":{}})"},
      {R"({"id":1,"method":"echo"})", R"({"id":1,"result":{}})"},
      {R"({"id":1,"method":"echo","params":{"n":1.50,"s":"<&>"}})",
       R"({"id":1,"result":{"n":1.50,"s":"<&>"}})"},
      {"not json", R"({"id":null,"error":{"code":"bad_request","message":"invalid request"}})"},
      {R"({"id":3})", R"({"id":3,"error":{"code":"bad_request","message":"invalid request"}})"},
      {R"({"id":3,"method":""})",
       R"({"id":3,"error":{"code":"bad_request","message":"invalid request"}})"},
      // A method that is not a string still leaves a request whose id comes back.
      {R"({"id":11,"method":5})",
       R"({"id":11,"error":{"code":"bad_request","message":"invalid request"}})"},
      {R"({"id":11,"method":["getStatus"]})",
       R"({"id":11,"error":{"code":"bad_request","message":"invalid request"}})"},
      {R"({"id":{"k":[1]},"method":true})",
       R"({"id":{"k":[1]},"error":{"code":"bad_request","message":"invalid request"}})"},
      {R"({"id":11,"method":null})",
       R"({"id":11,"error":{"code":"bad_request","message":"invalid request"}})"},
      // Valid JSON the reader once refused, so the whole line became "invalid request".
      {R"({"id":12,"method":"echo","params":{"n":1e309}})", R"({"id":12,"result":{"n":1e309}})"},
      {R"({"id":13,"method":"echo","params":{"s":"\ud800"}})",
       "{\"id\":13,\"result\":{\"s\":\"\xEF\xBF\xBD\"}}"},
      {R"({"id":14,"method":"echo","params":{"d":)" + std::string(1000, '[') +
           std::string(1000, ']') + "}}",
       R"({"id":14,"result":{"d":)" + std::string(1000, '[') + std::string(1000, ']') + "}}"},
      {R"([1,2])", R"({"id":null,"error":{"code":"bad_request","message":"invalid request"}})"},
      {R"({"id":4,"method":"echo","params":[1]})",
       R"({"id":4,"error":{"code":"bad_request","message":"params must be an object"}})"},
      {R"({"id":4,"method":"echo","params":"x"})",
       R"({"id":4,"error":{"code":"bad_request","message":"params must be an object"}})"},
      {R"({"id":5,"method":"coded"})",
       R"({"id":5,"error":{"code":"forbidden","message":"context: not allowed"}})"},
      {R"({"id":6,"method":"plain"})",
       R"({"id":6,"error":{"code":"failed","message":"plain failure"}})"},
      {R"({"id":8,"method":"panic"})",
       R"({"id":8,"error":{"code":"failed","message":"internal error"}})"},
      {"{\"id\":9,\"method\":\"nothing\"}\r", R"({"id":9,"result":null})"},
  };
  int fd = Connect();
  LineReader r(fd);
  // One connection for all: every bad line leaves it usable.
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteAll(fd, c.in + "\n").ok());
    auto got = r.Next(5000);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_TRUE(Logged("ipc: panic panicked: boom"));
  ::close(fd);
}

TEST_P(ServerTest, BlankLinesIgnoredAndConcurrentRequests) {
  int fd = Connect();
  ASSERT_TRUE(
      WriteAll(fd, "\n   \n{\"id\":1,\"method\":\"slow\"}\n{\"id\":2,\"method\":\"nothing\"}\n")
          .ok());
  LineReader r(fd);
  auto a = r.Next(5000);
  auto b = r.Next(5000);
  ASSERT_TRUE(a.ok() && b.ok());
  // The quick request overtakes the slow one.
  EXPECT_EQ(*a, R"({"id":2,"result":null})");
  EXPECT_EQ(*b, R"({"id":1,"result":"slow"})");
  ::close(fd);
}

TEST_P(ServerTest, LineLengthLimit) {
  // Exactly 1 MiB is processed.
  std::string head = R"({"id":1,"method":"nothing","pad":")";
  std::string tail = R"("})";
  std::string line = head + std::string(kMaxLine - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(line.size(), kMaxLine);
  int fd = Connect();
  EXPECT_EQ(RoundTrip(fd, line), R"({"id":1,"result":null})");
  ::close(fd);

  // One byte more, and no line feed: the connection ends without a reply.
  fd = Connect();
  std::string longer(kMaxLine + 1, 'y');
  ASSERT_TRUE(WriteAll(fd, longer).ok());
  LineReader r(fd);
  auto got = r.Next(5000);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), "eof");
  ::close(fd);
}

TEST_P(ServerTest, BroadcastDropsClientThatDoesNotRead) {
  int reader = Connect();
  int sleeper = Connect();
  // Make both known to the server.
  EXPECT_EQ(RoundTrip(reader, R"({"id":1,"method":"nothing"})"), R"({"id":1,"result":null})");
  EXPECT_EQ(RoundTrip(sleeper, R"({"id":1,"method":"nothing"})"), R"({"id":1,"result":null})");
  // Keep the sleeper's socket buffers tiny so its queue fills quickly.
  int small = 4096;
  ::setsockopt(sleeper, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread drain([&] {
    LineReader r(reader);
    while (!stop) {
      auto l = r.Next(200);
      if (l.ok()) ++seen;
    }
  });
  std::string big(2000, 'z');
  for (int i = 0; i < 2000 && !Logged("does not read"); ++i) {
    server_->Broadcast("stats", Value(big));
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(Logged("ipc: a client does not read its events, dropping it"));
  int before = seen.load();
  server_->Broadcast("state", Value("after"));
  for (int i = 0; i < 100 && seen.load() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(seen.load(), before);
  stop = true;
  drain.join();
  // The dropped client reads whatever was in flight, then the end of the stream.
  LineReader r(sleeper);
  Result<std::string> l = Error("none");
  do {
    l = r.Next(5000);
  } while (l.ok());
  EXPECT_EQ(l.error().kind(), "eof");
  ::close(reader);
  ::close(sleeper);
}

TEST_P(ServerTest, FloodingClientIsHeldBackAndOthersStayServed) {
  int flooder = Connect();
  int small = 4096;
  ::setsockopt(flooder, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(flooder, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::atomic<bool> done{false};
  std::thread flood([&] {
    std::string req =
        R"({"id":1,"method":"echo","params":{"pad":")" + std::string(500, 'p') + "\"}}\n";
    timeval tv{0, 200000};
    ::setsockopt(flooder, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    for (int i = 0; i < 20000 && !done; ++i) {
      if (::send(flooder, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
        if (errno == EAGAIN) continue;  // the server stopped reading us: as intended
        break;
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Work in progress for the flooder is bounded by the in-flight limit, not by its requests.
  EXPECT_LE(RunningTasks(), kMaxInflight + 16);
  int other = Connect();
  EXPECT_EQ(RoundTrip(other, R"({"id":2,"method":"nothing"})"), R"({"id":2,"result":null})");
  done = true;
  flood.join();
  ::close(other);
  ::close(flooder);
}

// Four clients that sent 900 KB request lines and never read their replies once took an idle
// engine from 13 MB to 855 MB: the replies piled up for each of them. A client that does not
// read is let go once a few MB of replies wait for it (two such clients here); the others stay
// served.
TEST_P(ServerTest, ClientThatDoesNotReadItsRepliesIsLetGo) {
  const std::string req =
      R"({"id":1,"method":"echo","params":{"pad":")" + std::string(900 * 1024, 'p') + "\"}}\n";
  std::vector<int> fds;
  std::vector<std::thread> senders;
  std::atomic<int> ended{0};
  for (int i = 0; i < 2; ++i) {
    int fd = Connect();
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fds.push_back(fd);
    senders.emplace_back([&, fd] {
      timeval tv{0, 200000};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      // At most 100 MB each; the server lets go long before.
      for (int k = 0; k < 100; ++k) {
        size_t done = 0;
        while (done < req.size()) {
          ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
          if (n > 0) {
            done += static_cast<size_t>(n);
          } else if (errno != EAGAIN && errno != EINTR) {
            ++ended;  // let go
            return;
          }
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(Logged("ipc: a client does not read its replies, dropping it"));
  int other = Connect();
  EXPECT_EQ(RoundTrip(other, R"({"id":2,"method":"nothing"})"), R"({"id":2,"result":null})");
  ::close(other);
  for (int fd : fds) ::close(fd);
}

// One settings change with two long lists moved some 1.2 MB through the socket, below the
// mark after which the loop gives freed memory back, so what its handler had freed (many
// times that) stayed with the process until later traffic passed the mark.
TEST_P(ServerTest, OneLargeRequestIsGivenBackOnceQuiet) {
  int fd = Connect();
  const uint64_t before = Server::Trims();
  const std::string text(600 * 1000, 'n');
  const std::string reply =
      RoundTrip(fd, R"({"id":1,"method":"echo","params":{"s":")" + text + R"("}})");
  EXPECT_NE(reply.find(text), std::string::npos);
  for (int i = 0; i < 500 && Server::Trims() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GT(Server::Trims(), before);
  close(fd);
}

TEST_P(ServerTest, EventsSentByAMethodPrecedeItsReply) {
  int caller = Connect();
  int other = Connect();
  EXPECT_EQ(RoundTrip(other, R"({"id":1,"method":"nothing"})"), R"({"id":1,"result":null})");
  ASSERT_TRUE(WriteAll(caller, "{\"id\":2,\"method\":\"announce\",\"params\":{\"n\":1}}\n").ok());
  LineReader r(caller);
  auto first = r.Next(5000);
  auto second = r.Next(5000);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, R"({"event":"note","data":{"n":1}})");
  EXPECT_EQ(*second, R"({"id":2,"result":"done"})");
  LineReader o(other);
  auto ev = o.Next(5000);
  ASSERT_TRUE(ev.ok());
  EXPECT_EQ(*ev, R"({"event":"note","data":{"n":1}})");
  ::close(caller);
  ::close(other);
}

// A client that sends its requests and shuts its side for writing still gets every reply,
// then the end of the stream; one that hangs up with requests in flight leaves the server
// serving the others.
TEST_P(ServerTest, HalfClosedAndVanishedClients) {
  int fd = Connect();
  std::string batch;
  // Far more lines than the loop takes from one client in a turn, most of them blank so that
  // few replies are owed at any time: the connection once ended with lines still unread.
  for (int i = 0; i < 600; ++i) {
    batch += "{\"id\":" + std::to_string(i) + ",\"method\":\"nothing\"}\n" + std::string(30, '\n');
  }
  batch += "{\"id\":600,\"method\":\"nothing\"}";  // the last one without its line feed
  // Replies are counted as fast as they come, so the server's writes never wait.
  size_t lines = 0;
  std::thread reader([&] {
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      lines += static_cast<size_t>(std::count(buf, buf + n, '\n'));
    }
  });
  EXPECT_TRUE(WriteAll(fd, batch).ok());
  EXPECT_EQ(::shutdown(fd, SHUT_WR), 0);
  reader.join();
  EXPECT_EQ(lines, 601u);
  ::close(fd);

  for (int i = 0; i < 8; ++i) {
    int gone = Connect();
    ASSERT_TRUE(
        WriteAll(gone, "{\"id\":1,\"method\":\"slow\"}\n{\"id\":2,\"method\":\"nothing\"}\n" +
                           std::string(i * 1000, ' '))
            .ok());
    ::close(gone);
  }
  int other = Connect();
  EXPECT_EQ(RoundTrip(other, R"({"id":3,"method":"nothing"})"), R"({"id":3,"result":null})");
  ::close(other);
}

// Slow methods of many clients share a few workers; a quick method answered on the loop does
// not wait behind them.
TEST_P(ServerTest, SlowMethodsShareBoundedWorkers) {
  constexpr int kClients = 8, kEach = 8;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(Connect());
    std::string batch;
    for (int k = 0; k < kEach; ++k) batch += "{\"id\":1,\"method\":\"slow\"}\n";
    ASSERT_TRUE(WriteAll(fds.back(), batch).ok());
  }
  std::atomic<int> slow_done{0};
  std::atomic<int> most_tasks{0};
  std::thread readers([&] {
    std::vector<LineReader> rs;
    for (int fd : fds) rs.emplace_back(fd);
    for (auto& r : rs) {
      for (int k = 0; k < kEach; ++k) {
        most_tasks = std::max(most_tasks.load(), RunningTasks());
        if (r.Next(10000).ok()) ++slow_done;
      }
    }
  });
  int quick = Connect();
  auto got = RoundTrip(quick, R"({"id":2,"method":"nothing"})");
  int slow_when_quick_answered = slow_done.load();
  readers.join();
  EXPECT_EQ(got, R"({"id":2,"result":null})");
  EXPECT_EQ(slow_done.load(), kClients * kEach);
  EXPECT_LE(most_tasks.load(), kMaxWorkers + 4);
  if (GetParam()) {
    EXPECT_LT(slow_when_quick_answered, kClients * kEach / 2);
  }
  ::close(quick);
  for (int fd : fds) ::close(fd);
}

// The watchdog leaves the time spent serving clients out of the engine's own use, or any
// local user could make the idle engine restart itself; a long method counts while it runs.
TEST_P(ServerTest, ServingTimeCountsMethodsWhileTheyRun) {
  const int64_t before = ServingCPU();
  int fd = Connect();
  ASSERT_TRUE(WriteAll(fd, "{\"id\":1,\"method\":\"spin\"}\n").ok());
  LineReader r(fd);
  auto got = r.Next(10000);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"({"id":1,"result":"spun"})");
  // The reply is posted before its task's time is added.
  for (int i = 0; i < 100 && ServingCPU() - before < 290'000'000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(ServingCPU() - before, 290'000'000);
  ::close(fd);
}

// Every connection once held two threads and a failed thread start ended the engine; the
// number of clients is bounded, and one past the bound is refused with a log line.
TEST_P(ServerTest, ClientsBeyondTheBoundAreRefused) {
  std::vector<int> fds;
  for (size_t i = 0; i < kMaxClients; ++i) {
    fds.push_back(Connect());
    ASSERT_EQ(RoundTrip(fds.back(), R"({"id":1,"method":"nothing"})"), R"({"id":1,"result":null})")
        << i;
  }
  int extra = Connect();
  LineReader r(extra);
  (void)WriteAll(extra, "{\"id\":1,\"method\":\"nothing\"}\n");  // may fail: refused
  auto got = r.Next(5000);
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(Logged("ipc: 256 clients connected, refusing new connections"));
  ::close(extra);
  // A place freed is a place taken again.
  ::close(fds.back());
  fds.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int again = Connect();
  EXPECT_EQ(RoundTrip(again, R"({"id":2,"method":"nothing"})"), R"({"id":2,"result":null})");
  ::close(again);
  for (int fd : fds) ::close(fd);
}

TEST_P(ServerTest, CloseEndsClientsAndServe) {
  int fd = Connect();
  EXPECT_EQ(RoundTrip(fd, R"({"id":1,"method":"nothing"})"), R"({"id":1,"result":null})");
  server_->Close();
  serve_.join();
  EXPECT_TRUE(serve_status_ok_.load());
  LineReader r(fd);
  auto got = r.Next(5000);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), "eof");
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Dispatch, ServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Inline" : "Workers";
                         });

TEST(Listen, StaleAndLive) {
  std::string path = TempSock("stale");
  // A socket file nobody listens on, as a crashed engine leaves it.
  {
    auto s = Server::New(TestHandler, [](std::string_view) {});
    auto ln = s->Listen(path);
    ASSERT_TRUE(ln.ok());
    ::close(ln->fd);
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  auto a = Server::New(TestHandler, [](std::string_view) {});
  auto ln = a->Listen(path);
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  std::thread t([&] { (void)a->Serve(*ln); });

  auto b = Server::New(TestHandler, [](std::string_view) {});
  auto again = b->Listen(path);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "another daemon is already listening on " + path);
  // The live engine's socket is left alone.
  auto fd = Dial(path);
  EXPECT_TRUE(fd.ok());
  if (fd.ok()) ::close(*fd);
  a->Close();
  t.join();
  ::unlink(path.c_str());
}

TEST(Listen, MakesParentDirectory) {
  std::string dir = "/tmp/orv-ipc-dir-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  auto s = Server::New(TestHandler, [](std::string_view) {});
  auto ln = s->Listen(dir + "/sub/engine.sock");
  ASSERT_TRUE(ln.ok()) << ln.error().message();
  EXPECT_TRUE(std::filesystem::is_socket(dir + "/sub/engine.sock"));
  ::close(ln->fd);
  std::filesystem::remove_all(dir);
}

// A connect to a full backlog once "succeeded" with a socket that was never connected, so a
// flood of clients seemed served while half of them talked to nobody.
TEST(Dial, WaitsForRoomInTheBacklog) {
  std::string path = TempSock("backlog");
  ::unlink(path.c_str());
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  std::vector<int> fds;
  for (;;) {
    auto fd = Dial(path, 200);
    if (!fd.ok()) {
      EXPECT_EQ(fd.error().message(), "dial unix " + path + ": i/o timeout");
      break;
    }
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    EXPECT_EQ(::getpeername(*fd, reinterpret_cast<sockaddr*>(&peer), &len), 0) << fds.size();
    fds.push_back(*fd);
    ASSERT_LT(fds.size(), 16u);
  }
  EXPECT_GE(fds.size(), 1u);
  // Room made while a dial waits lets it through.
  std::thread taker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
  });
  auto late = Dial(path, 5000);
  taker.join();
  ASSERT_TRUE(late.ok()) << late.error().message();
  EXPECT_TRUE(WriteAll(*late, "x\n").ok());
  ::close(*late);
  for (int fd : fds) ::close(fd);
  ::close(ls);
  ::unlink(path.c_str());
}

TEST(SocketPath, Environment) {
  ::setenv("ORVD_SOCKET", "", 1);
  EXPECT_EQ(SocketPath(), "/run/orvantide-vpn.sock");
  ::setenv("ORVD_SOCKET", "/tmp/x.sock", 1);
  EXPECT_EQ(SocketPath(), "/tmp/x.sock");
  ::unsetenv("ORVD_SOCKET");
  EXPECT_EQ(SocketPath(), "/run/orvantide-vpn.sock");
}

}  // namespace
}  // namespace orv::ipc
