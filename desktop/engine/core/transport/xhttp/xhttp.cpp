/*
 * Implements the client side of the xhttp tunnel. Open resolves the mode, fills one Ctx shared by
 * the tunnel's requests and opens the needed calls through Ctx::Open. Open then wraps them in a
 * DuplexStream (stream-one, stream-up) or a PacketUpStream (packet-up). A Call hides the HTTP
 * version: H2Call forwards to an HTTP/2 request stream, while H1Adapter forwards to H1Call, which
 * writes its own request head and parses the response head and a sized, chunked or close-delimited
 * body. Reads on either stream check the response status once before any body byte is returned.
 * PacketUpStream lets writers fill a buffer under a mutex while one uploader task drains it into
 * POSTs, and two one-slot channels pass wake-ups between them.
 */
#include "core/transport/xhttp/xhttp.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstring>
#include <mutex>
#include <random>

#include "core/core.h"
#include "core/transport/httpupgrade.h"
#include "core/util.h"

namespace orv::core::xhttp {

namespace {

using Wake = asio::experimental::concurrent_channel<void(error_code)>;

// There is one generator per thread, seeded once, so tasks on any thread can draw from it without
// a lock.
std::mt19937_64& Rng() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Formats 16 random bytes as a version 4 UUID: byte 6 gets the version nibble, byte 8 the variant
// bits, and dashes go before bytes 4, 6, 8 and 10, which gives 36 characters in 8-4-4-4-12 form.
std::string SessionId() {
  uint8_t b[16];
  for (auto& x : b) x = uint8_t(Rng()());
  b[6] = uint8_t((b[6] & 0x0f) | 0x40);
  b[8] = uint8_t((b[8] & 0x3f) | 0x80);
  std::string s;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

// ---- one HTTP request, over either version ----

class Call : public Stream {
 public:
  // Waits for the response head and gives its status code, or the error that kept it from
  // arriving.
  virtual asio::awaitable<Result<int>> Status() = 0;
  // The request failed because its shared connection ended under it.
  virtual bool LostWithConnection() const { return false; }
  // An empty result means no transport-level text; callers then fall back to the error_code's
  // message.
  virtual std::string Error() const { return ""; }
};
using CallPtr = std::shared_ptr<Call>;

class H2Call : public Call {
 public:
  explicit H2Call(std::shared_ptr<h2::RequestStream> rs) : rs_(std::move(rs)) {}
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    co_return co_await rs_->ReadSome(b, ec);
  }
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    co_await rs_->WriteAll(b, ec);
  }
  void ShutdownWrite() override { rs_->ShutdownWrite(); }
  void Close() override { rs_->Close(); }
  asio::awaitable<Result<int>> Status() override {
    auto h = co_await rs_->Head();
    if (!h.ok()) co_return h.error();
    co_return h->status;
  }
  bool LostWithConnection() const override { return rs_->LostWithConnection(); }
  std::string Error() const override { return rs_->Error(); }

 private:
  std::shared_ptr<h2::RequestStream> rs_;
};

// This adapter keeps the base LostWithConnection and Error, so an HTTP/1.1 failure is never
// reported as lost with a shared connection; h1() lets Post reuse the connection.
class H1Adapter : public Call {
 public:
  explicit H1Adapter(std::shared_ptr<H1Call> c) : c_(std::move(c)) {}
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    co_return co_await c_->ReadSome(b, ec);
  }
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    co_await c_->WriteAll(b, ec);
  }
  void ShutdownWrite() override { c_->ShutdownWrite(); }
  void Close() override { c_->Close(); }
  asio::awaitable<Result<int>> Status() override { co_return co_await c_->Status(); }
  const std::shared_ptr<H1Call>& h1() const { return c_; }

 private:
  std::shared_ptr<H1Call> c_;
};

// Shared by every request of one tunnel. base comes from SplitPath, so it starts and ends with
// "/"; query is held without its '?'.
struct Ctx {
  Carrier c;
  Settings s;
  std::string base, query, sid;

  // For example, base "/tun/", tail "abc/3" and query "ed=1" give "/tun/abc/3?ed=1"; with no query
  // no '?' is added.
  std::string Target(const std::string& tail) const {
    return base + tail + (query.empty() ? "" : "?" + query);
  }
  std::vector<std::pair<std::string, std::string>> Headers(bool grpc_type) const {
    std::vector<std::pair<std::string, std::string>> h = s.headers;
    // lo is clamped to at least 0 and hi to at least lo, so the modulus is never zero. The
    // defaults 100 and 1000 give between 100 and 1000 'X' characters, inclusive.
    int lo = std::max(0, s.padding_min), hi = std::max(lo, s.padding_max);
    size_t n = size_t(lo + int(Rng()() % uint64_t(hi - lo + 1)));
    h.emplace_back("referer", fmt::format("{}://{}{}?x_padding={}", c.tls ? "https" : "http",
                                          c.authority, base, std::string(n, 'X')));
    if (grpc_type && !s.no_grpc_header) h.emplace_back("content-type", "application/grpc");
    return h;
  }

  // body: -1 streaming, else a fixed length.
  asio::awaitable<Result<CallPtr>> Open(std::string method, std::string target, bool grpc_type,
                                        int64_t body, StreamPtr reuse = nullptr) const {
    auto headers = Headers(grpc_type);
    if (c.h2) {
      h2::Request r;
      r.method = method;
      r.scheme = c.tls ? "https" : "http";
      r.authority = c.authority;
      r.path = target;
      r.headers = headers;
      // HTTP/2 names its headers in lower case.
      for (auto& [k, v] : r.headers)
        for (char& ch : k) ch = char(std::tolower(static_cast<unsigned char>(ch)));
      // A streaming body (-1) and a fixed one both count as a body, but only a positive length
      // gets content-length.
      r.has_body = body != 0;
      if (body > 0) r.headers.emplace_back("content-length", std::to_string(body));
      // A shared connection may be retired (GOAWAY) between the look-up and the request; the
      // next look-up gives a fresh one.
      Error last("no connection");
      // A failing connection look-up returns at once. Only a failed Open on a looked-up connection
      // is retried, three times in all, and the last error is returned.
      for (int attempt = 0; attempt < 3; ++attempt) {
        auto conn = co_await c.h2_connection();
        if (!conn.ok()) co_return conn.error();
        auto rs = (*conn)->Open(r);
        if (rs.ok()) co_return CallPtr(std::make_shared<H2Call>(*rs));
        last = rs.error();
      }
      co_return last;
    }
    // For HTTP/1.1, Post may hand back the connection of a finished POST; otherwise each request
    // dials its own.
    StreamPtr conn = reuse;
    if (!conn) {
      auto d = co_await c.dial();
      if (!d.ok()) co_return d.error();
      conn = *d;
    }
    auto call = co_await H1Call::Start(conn, method, target, c.authority, headers, body);
    if (!call.ok()) co_return call.error();
    co_return CallPtr(std::make_shared<H1Adapter>(*call));
  }
};

// Checks the response head of the download before its first byte is handed on.
asio::awaitable<bool> CheckHead(Call& c, bool& checked, error_code& ec) {
  // checked makes the status check run once per stream, so later reads go straight to the body. A
  // missing head becomes connection_reset and a non-2xx status becomes connection_refused.
  if (checked) co_return true;
  auto st = co_await c.Status();
  if (!st.ok()) {
    Logf(c.LostWithConnection() ? Severity::kWarning : Severity::kInfo, "xhttp: {}",
         st.error().message());
    ec = asio::error::connection_reset;
    co_return false;
  }
  if (*st < 200 || *st > 299) {
    Logf(Severity::kInfo, "xhttp: the server answered {}", *st);
    ec = asio::error::connection_refused;
    co_return false;
  }
  checked = true;
  co_return true;
}

// The download's read; a tunnel lost with its shared connection is logged as a warning (a
// peer's end is not).
asio::awaitable<size_t> ReadDown(Call& down, asio::mutable_buffer b, error_code& ec) {
  size_t n = co_await down.ReadSome(b, ec);
  // End of stream is the normal end of the download and is not logged.
  if (ec && ec != asio::error::eof && down.LostWithConnection())
    Logf(Severity::kWarning, "xhttp: download: {}", down.Error());
  co_return n;
}

// "stream-one" and "stream-up": the download is read from down, the upload written to up
// (the same call in "stream-one").
class DuplexStream : public Stream {
 public:
  // In stream-one, down and up are the same call. The destructor closes both, so dropping the
  // stream ends its requests.
  DuplexStream(CallPtr down, CallPtr up) : down_(std::move(down)), up_(std::move(up)) {}
  ~DuplexStream() override { Close(); }
  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    bool head_ok = co_await CheckHead(*down_, checked_, ec);
    if (!head_ok) co_return 0;
    co_return co_await ReadDown(*down_, b, ec);
  }
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    co_await up_->WriteAll(b, ec);
    // Only a separate upload call (stream-up) logs its own loss here; in stream-one the read side
    // reports it.
    if (ec && up_ != down_ && up_->LostWithConnection())
      Logf(Severity::kWarning, "xhttp: upload: {}", up_->Error());
  }
  void ShutdownWrite() override { up_->ShutdownWrite(); }
  void Close() override {
    down_->Close();
    up_->Close();
  }

 private:
  CallPtr down_, up_;
  bool checked_ = false;
};

// "packet-up": writes are gathered and sent by one uploader task as numbered POSTs, one at a
// time, at most max_post_bytes each and at least min_post_interval_ms apart.
class PacketUpStream : public Stream, public std::enable_shared_from_this<PacketUpStream> {
 public:
  // Both channels hold one signal. try_send on a full channel does nothing, so any number of
  // wake-ups collapse into one pending signal.
  PacketUpStream(std::shared_ptr<Ctx> ctx, CallPtr down, asio::any_io_executor ex)
      : ctx_(std::move(ctx)), down_(std::move(down)), ex_(ex), wake_(ex, 1), room_(ex, 1) {}
  ~PacketUpStream() override { Close(); }

  // The stream must already be owned by a shared_ptr. The spawned task holds self, which keeps the
  // stream alive until Upload returns.
  void Start() {
    auto self = shared_from_this();
    Spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->Upload(); });
  }

  asio::awaitable<size_t> ReadSome(asio::mutable_buffer b, error_code& ec) override {
    bool head_ok = co_await CheckHead(*down_, checked_, ec);
    if (!head_ok) co_return 0;
    co_return co_await ReadDown(*down_, b, ec);
  }

  // Buffered bytes are capped at max_post_bytes. With the cap at 1000000 and 600000 bytes already
  // buffered, a 700000-byte write adds 400000, wakes the uploader and waits on room_ until the
  // buffer is taken, then adds the other 300000. Success means buffered, not sent: a failed POST
  // shows up as broken_pipe on a later write.
  asio::awaitable<void> WriteAll(asio::const_buffer b, error_code& ec) override {
    const uint8_t* p = static_cast<const uint8_t*>(b.data());
    size_t left = b.size();
    while (left > 0) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_ || failed_) {
          ec = asio::error::broken_pipe;
          co_return;
        }
        size_t cap = ctx_->s.max_post_bytes;
        if (buf_.size() < cap) {
          size_t n = std::min(left, cap - buf_.size());
          buf_.insert(buf_.end(), p, p + n);
          p += n;
          left -= n;
        }
      }
      wake_.try_send(error_code{});
      if (left == 0) break;
      error_code wec;
      // The receive's error is ignored because the loop rechecks closed_ under the lock. Close
      // also sends on room_, so a waiting writer wakes.
      co_await room_.async_receive(asio::redirect_error(asio::use_awaitable, wec));
    }
    ec = {};
  }

  // The upload of this mode has no end of its own; the tunnel's protocol ends the session.
  void ShutdownWrite() override {}

  // Runs once; the destructor calls it too. current_ is read under the same lock Post uses to
  // publish its call, so either Close sees the POST under way or Post sees closed_. Both channels
  // are signalled so that the uploader and any waiting writer wake up and notice closed_.
  void Close() override {
    CallPtr c;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return;
      closed_ = true;
      c = current_.lock();
    }
    wake_.try_send(error_code{});
    room_.try_send(error_code{});
    down_->Close();
    if (c) c->Close();
  }

 private:
  // Each turn takes the whole buffer under the lock. An empty buffer means waiting for a wake-up.
  // Otherwise the task spaces POSTs at least min_post_interval_ms apart and sends them one at a
  // time with consecutive sequence numbers. Any failure marks the stream failed and closes it.
  asio::awaitable<void> Upload() {
    auto self = shared_from_this();
    uint64_t seq = 0;
    StreamPtr keep;  // an HTTP/1.1 connection kept for the next POST
    // Starting an hour back means the first POST is never delayed.
    auto last = std::chrono::steady_clock::now() - std::chrono::hours(1);
    for (;;) {
      std::vector<uint8_t> piece;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (closed_) co_return;
        piece.swap(buf_);
      }
      if (piece.empty()) {
        error_code wec;
        co_await wake_.async_receive(asio::redirect_error(asio::use_awaitable, wec));
        continue;
      }
      // The buffer was just emptied, so a writer waiting on a full buffer may refill it while this
      // piece is posted.
      room_.try_send(error_code{});
      // Measured from the start of the previous POST. With 30 ms and a POST begun 12 ms ago, the
      // wait is 18 ms; a POST slower than the interval causes no wait.
      auto gap = std::chrono::milliseconds(ctx_->s.min_post_interval_ms) -
                 (std::chrono::steady_clock::now() - last);
      if (gap > std::chrono::milliseconds(0)) {
        asio::steady_timer t(ex_, gap);
        error_code wec;
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, wec));
      }
      last = std::chrono::steady_clock::now();
      bool lost = false;
      std::string err = co_await Post(seq++, piece, keep, lost);
      if (!err.empty()) {
        Logf(lost ? Severity::kWarning : Severity::kInfo, "xhttp: upload: {}", err);
        {
          std::lock_guard<std::mutex> l(mu_);
          failed_ = true;
        }
        Close();
        co_return;
      }
    }
  }

  // lost: the POST failed because its shared connection ended under it.
  asio::awaitable<std::string> Post(uint64_t seq, const std::vector<uint8_t>& piece,
                                    StreamPtr& keep, bool& lost) {
    // The path is base + sid + "/" + seq, for example "/tun/<sid>/0", with a fixed content-length
    // and no gRPC content-type.
    auto ex = co_await asio::this_coro::executor;
    auto call = co_await ctx_->Open("POST", ctx_->Target(ctx_->sid + "/" + std::to_string(seq)),
                                    false, int64_t(piece.size()), keep);
    // The kept connection is used only once, whether or not Open succeeded; it is set again only
    // after a complete HTTP/1.1 response.
    keep = nullptr;
    if (!call.ok()) co_return call.error().message();
    CallPtr c = *call;
    {
      // Close runs on another thread and ends the POST under way.
      std::lock_guard<std::mutex> l(mu_);
      // current_ is weak, so a finished POST is not kept alive by the stream. A Close that has
      // already run is honoured by closing this call here.
      current_ = c;
      if (closed_) {
        c->Close();
        co_return "closed";
      }
    }
    // Each POST has its own limit, so a stalled server cannot hold the upload.
    Deadline dl(ex, std::chrono::seconds(30), [c] { c->Close(); });
    error_code ec;
    co_await c->WriteAll(asio::buffer(piece), ec);
    if (ec) {
      lost = c->LostWithConnection();
      co_return c->Error().empty() ? ec.message() : c->Error();
    }
    // For a fixed-length HTTP/1.1 body this does nothing; the length alone ends the request.
    c->ShutdownWrite();
    auto st = co_await c->Status();
    if (!st.ok()) {
      lost = c->LostWithConnection();
      co_return st.error().message();
    }
    if (*st < 200 || *st > 299) co_return fmt::format("the server answered {}", *st);
    uint8_t sink[4096];
    while (!ec) co_await c->ReadSome(asio::buffer(sink), ec);
    if (ec != asio::error::eof) {
      lost = c->LostWithConnection();
      co_return c->Error().empty() ? ec.message() : c->Error();
    }
    // Only an HTTP/1.1 call whose response was read completely hands its connection to the next
    // POST; HTTP/2 calls never set keep.
    if (auto* h1 = dynamic_cast<H1Adapter*>(c.get()); h1 && h1->h1()->Done())
      keep = h1->h1()->connection();
    co_return "";
  }

  std::shared_ptr<Ctx> ctx_;
  CallPtr down_;
  asio::any_io_executor ex_;
  Wake wake_, room_;
  std::mutex mu_;
  std::vector<uint8_t> buf_;
  bool closed_ = false, failed_ = false;
  bool checked_ = false;
  std::weak_ptr<Call> current_;
};

}  // namespace

std::string ResolveMode(const std::string& mode, bool reality) {
  // Any other mode is returned unchanged and checked later by Open.
  if (mode.empty() || mode == "auto") return reality ? "stream-one" : "packet-up";
  return mode;
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  std::string p = path, q;
  size_t at = p.find('?');
  if (at != std::string::npos) {
    q = p.substr(at + 1);
    p = p.substr(0, at);
  }
  // For example, "x/y/" becomes "/x/y/" and "" becomes "/". Since p is never empty after this
  // step, back() below is safe to call.
  if (p.empty() || p[0] != '/') p = "/" + p;
  if (p.back() != '/') p += '/';
  return {p, q};
}

// stream-one is a single streaming POST to the base path itself. The other modes first open a GET
// for base + sid as the download. stream-up adds a streaming POST to the same path and closes the
// download if that POST fails.
asio::awaitable<Result<StreamPtr>> Open(Carrier c, Settings s, bool reality) {
  auto ctx = std::make_shared<Ctx>();
  std::string mode = ResolveMode(s.mode, reality);
  std::tie(ctx->base, ctx->query) = SplitPath(s.path);
  ctx->c = std::move(c);
  ctx->s = std::move(s);
  ctx->sid = SessionId();
  if (mode == "stream-one") {
    auto call = co_await ctx->Open("POST", ctx->Target(""), true, -1);
    if (!call.ok()) co_return Error::Wrap("xhttp", call.error());
    co_return StreamPtr(std::make_shared<DuplexStream>(*call, *call));
  }
  auto down = co_await ctx->Open("GET", ctx->Target(ctx->sid), false, 0);
  if (!down.ok()) co_return Error::Wrap("xhttp", down.error());
  if (mode == "stream-up") {
    auto up = co_await ctx->Open("POST", ctx->Target(ctx->sid), true, -1);
    if (!up.ok()) {
      (*down)->Close();
      co_return Error::Wrap("xhttp", up.error());
    }
    co_return StreamPtr(std::make_shared<DuplexStream>(*down, *up));
  }
  if (mode != "packet-up") co_return Errorf("xhttp: unsupported mode {}", Quote(mode));
  // The uploader runs on a strand of its own, separate from the caller's executor.
  auto ps = std::make_shared<PacketUpStream>(ctx, *down, NewStrand());
  ps->Start();
  co_return StreamPtr(ps);
}

// ---- HTTP/1.1 ----

asio::awaitable<Result<std::shared_ptr<H1Call>>> H1Call::Start(
    StreamPtr conn, const std::string& method, const std::string& target, const std::string& host,
    const std::vector<std::pair<std::string, std::string>>& headers, int64_t body) {
  // ex_ records the starting task's executor for ShutdownWrite's spawned write. The call returns
  // once the request head is written; the response is read lazily.
  std::shared_ptr<H1Call> c(new H1Call);
  c->conn_ = std::move(conn);
  c->ex_ = co_await asio::this_coro::executor;
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, target, host);
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (body < 0) {
    req += "Transfer-Encoding: chunked\r\n";
    c->chunked_up_ = true;
  } else if (body > 0 || method == "POST") {
    req += fmt::format("Content-Length: {}\r\n", body);
  }
  req += "\r\n";
  error_code ec;
  co_await c->conn_->WriteAll(asio::buffer(req), ec);
  if (ec) co_return Errorf("http: {}", ec.message());
  co_return c;
}

asio::awaitable<void> H1Call::WriteAll(asio::const_buffer b, error_code& ec) {
  // An empty write is skipped because under chunked encoding a zero-size chunk would end the body.
  if (b.size() == 0) co_return;
  if (!chunked_up_) {
    co_await conn_->WriteAll(b, ec);
    co_return;
  }
  if (up_ended_) {
    ec = asio::error::broken_pipe;
    co_return;
  }
  // For example, 300 bytes go out as "12c\r\n", the data, then "\r\n".
  std::string head = fmt::format("{:x}\r\n", b.size());
  std::vector<uint8_t> out(head.begin(), head.end());
  const uint8_t* p = static_cast<const uint8_t*>(b.data());
  out.insert(out.end(), p, p + b.size());
  out.push_back('\r');
  out.push_back('\n');
  co_await conn_->WriteAll(asio::buffer(out), ec);
}

void H1Call::ShutdownWrite() {
  if (!chunked_up_ || up_ended_) return;
  up_ended_ = true;
  // The last chunk goes out on its own task, on the executor the connection is used from; the
  // stream's writer is done by now.
  auto conn = conn_;
  Spawn(ex_, [conn]() -> asio::awaitable<void> {
    error_code ec;
    static const char kEnd[] = "0\r\n\r\n";
    co_await conn->WriteAll(asio::buffer(kEnd, 5), ec);
  });
}

// Consumed bytes are dropped before reading, so any view into in_ taken earlier is invalid
// afterwards; callers rebuild theirs on each loop. Any read error, eof included, gives false.
asio::awaitable<bool> H1Call::Fill(error_code& ec) {
  if (in_off_ > 0) {
    in_.erase(in_.begin(), in_.begin() + long(in_off_));
    in_off_ = 0;
  }
  uint8_t buf[16384];
  size_t n = co_await conn_->ReadSome(asio::buffer(buf), ec);
  if (ec) co_return false;
  in_.insert(in_.end(), buf, buf + n);
  co_return true;
}

asio::awaitable<Result<int>> H1Call::Status() {
  // error_ is sticky: once set, every later call returns it. A malformed head sets it and the loop
  // then returns it.
  while (status_ == 0) {
    if (!error_.empty()) co_return Error(error_);
    HttpHead head;
    size_t used = 0;
    std::string_view text(reinterpret_cast<const char*>(in_.data()) + in_off_,
                          in_.size() - in_off_);
    HeadParse p = ParseResponseHead(text, &head, &used);
    if (p == HeadParse::kBad) {
      error_ = "http: malformed response";
      continue;
    }
    if (p == HeadParse::kNeedMore) {
      error_code ec;
      bool more = co_await Fill(ec);
      if (!more)
        error_ = ec == asio::error::eof ? "http: the server closed the connection"
                                        : "http: " + ec.message();
      continue;
    }
    in_off_ += used;
    // An interim head such as 100 Continue is skipped, and parsing resumes on the bytes after it.
    if (head.status < 200) continue;  // 1xx: the real head follows
    status_ = head.status;
    std::string te = head.headers["transfer-encoding"];
    for (char& ch : te) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    // Framing is chosen in this order: chunked if transfer-encoding mentions it in any case, else
    // content-length, else the body lasts until the connection closes.
    if (te.find("chunked") != std::string::npos) {
      body_ = Body::kChunked;
    } else if (head.headers.count("content-length")) {
      body_ = Body::kLength;
      // A length that does not parse as a number yields 0, an empty body.
      left_ = std::strtoull(head.headers["content-length"].c_str(), nullptr, 10);
    } else {
      body_ = Body::kClose;
    }
    // These statuses never carry a body, whatever the headers say.
    if (status_ == 204 || status_ == 304) {
      body_ = Body::kLength;
      left_ = 0;
    }
  }
  co_return status_;
}

asio::awaitable<size_t> H1Call::ReadSome(asio::mutable_buffer b, error_code& ec) {
  // A failed head becomes connection_reset and a non-2xx status connection_refused, the same
  // mapping CheckHead uses.
  auto st = co_await Status();
  if (!st.ok()) {
    ec = asio::error::connection_reset;
    co_return 0;
  }
  if (*st < 200 || *st > 299) {
    ec = asio::error::connection_refused;
    co_return 0;
  }
  for (;;) {
    if (done_) {
      ec = asio::error::eof;
      co_return 0;
    }
    size_t avail = in_.size() - in_off_;
    if (body_ == Body::kLength && left_ == 0) {
      done_ = true;
      continue;
    }
    if (body_ == Body::kChunked && !in_chunk_) {
      // "size[;ext]\r\n"; after the last chunk, trailers up to an empty line
      std::string_view t(reinterpret_cast<const char*>(in_.data()) + in_off_, avail);
      size_t eol = t.find("\r\n");
      if (eol == std::string_view::npos) {
        // A chunk-size line not ended within 4096 buffered bytes is refused as connection_reset
        // instead of growing the buffer.
        bool more = avail <= 4096;
        if (more) more = co_await Fill(ec);
        if (!more) {
          if (!ec) ec = asio::error::connection_reset;
          co_return 0;
        }
        continue;
      }
      // After the zero-size chunk, left_ is UINT64_MAX; each trailer line is skipped, and an empty
      // line ends the body.
      if (left_ == UINT64_MAX) {  // in the trailers
        in_off_ += eol + 2;
        if (eol == 0) done_ = true;
        continue;
      }
      std::string line(t.substr(0, eol));
      char* end = nullptr;
      // The size is hexadecimal, so "1a;x=y" gives 26. An empty size, or anything after the digits
      // other than ';', is refused.
      uint64_t n = std::strtoull(line.c_str(), &end, 16);
      if (end == line.c_str() || (*end && *end != ';')) {
        ec = asio::error::connection_reset;
        co_return 0;
      }
      in_off_ += eol + 2;
      if (n == 0) {
        left_ = UINT64_MAX;
        continue;
      }
      left_ = n;
      in_chunk_ = true;
      continue;
    }
    if (avail == 0) {
      bool more = co_await Fill(ec);
      if (!more) {
        // End of stream ends the body only for close-delimited bodies; cutting off a sized or
        // chunked body becomes connection_reset.
        if (ec == asio::error::eof && body_ != Body::kClose) ec = asio::error::connection_reset;
        co_return 0;
      }
      continue;
    }
    size_t n = std::min(avail, b.size());
    // Limiting the count to left_ keeps a read from running into the next chunk-size line or past
    // a sized body.
    if (body_ != Body::kClose) n = size_t(std::min<uint64_t>(n, left_));
    // The chunk's data is used up, so the two bytes after it are skipped and the next size line is
    // parsed.
    if (body_ == Body::kChunked && n == 0) {
      // the chunk's closing CRLF
      if (avail < 2) {
        bool more = co_await Fill(ec);
        if (!more) co_return 0;
        continue;
      }
      in_off_ += 2;
      in_chunk_ = false;
      continue;
    }
    std::memcpy(b.data(), in_.data() + in_off_, n);
    in_off_ += n;
    if (body_ != Body::kClose) left_ -= n;
    ec = {};
    co_return n;
  }
}

}  // namespace orv::core::xhttp
