#include "ipc/ipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
  return Error::Coded("unknown_method", "unknown method " + Quote(m));
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = TempSock(::testing::UnitTest::GetInstance()->current_test_info()->name());
    server_ = Server::New(TestHandler, [this](std::string_view s) {
      std::lock_guard<std::mutex> lk(log_mu_);
      log_.emplace_back(s);
    });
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

TEST_F(ServerTest, RepliesByLine) {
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

TEST_F(ServerTest, BlankLinesIgnoredAndConcurrentRequests) {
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

TEST_F(ServerTest, LineLengthLimit) {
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

TEST_F(ServerTest, BroadcastDropsClientThatDoesNotRead) {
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

TEST_F(ServerTest, FloodingClientIsHeldBackAndOthersStayServed) {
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

// Every connection once held two threads and a failed thread start ended the engine; the
// number of clients is bounded, and one past the bound is refused with a log line.
TEST_F(ServerTest, ClientsBeyondTheBoundAreRefused) {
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

TEST_F(ServerTest, CloseEndsClientsAndServe) {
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
