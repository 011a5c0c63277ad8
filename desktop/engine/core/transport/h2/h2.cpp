/*
 * Runs a client HTTP/2 session on nghttp2 over an already-connected byte stream and exposes each
 * request as a stream of bytes. Session keeps the nghttp2 state under one mutex and drives it from
 * three coroutines on a strand: ReadLoop feeds received bytes into nghttp2, whose callbacks fill
 * per-request State and wake waiters; WriteLoop drains outgoing frames and ends idle or finished
 * sessions; Watch pings a silent server. RequestStream works through a Binding naming its current
 * Session and State, so a request the server refused unseen can be reopened on a successor
 * connection with its kept body. Automatic window updates are off: receive credit returns only as
 * readers consume bytes.
 */
#include "core/transport/h2/h2.h"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstring>
#include <map>
#include <mutex>

#include "core/core.h"
#include "core/util.h"

namespace orv::core::h2 {

namespace {

using Wake = asio::experimental::concurrent_channel<void(error_code)>;
using namespace asio::experimental::awaitable_operators;

// Request bodies are buffered up to this much before writers wait.
constexpr size_t kSendBuffer = 256 * 1024;
// Advertised in Init as every stream's initial receive window, so at most 1 MiB of unread data
// waits on any one stream.
constexpr int32_t kStreamWindow = 1 << 20;
// The connection's receive window, set in Init; it bounds the unread data of all streams together,
// so sixteen streams each holding a full 1 MiB unread stall every other stream.
constexpr int32_t kConnectionWindow = 16 << 20;
// A request body is kept for sending again until the server first answers on its stream; past
// this much it is not kept (and the request cannot be sent again).
constexpr size_t kReplayLimit = 2 << 20;
// Fresh connections one request may be sent again on when the server took no request on the
// one it left; a server that retires connections after a few requests each moves the queue on,
// so moves off those count only against the larger bound.
constexpr int kMaxResends = 8;
constexpr int kMaxMoves = 64;
constexpr int kOpenTries = 8;  // fresh connections asked for per resend
// The reason Connection::Close hands Kill; Kill compares against it to tell a local close from a
// failure, so nothing is marked lost or queued for a resend.
constexpr const char* kClosedHere = "closed";

// Returns the value of the first header whose name matches exactly, case included; an absent
// header and an empty one both give "".
std::string Find(const std::vector<std::pair<std::string, std::string>>& h, std::string_view n) {
  for (const auto& [k, v] : h)
    if (k == n) return v;
  return "";
}

}  // namespace

std::string Response::Header(std::string_view name) const { return Find(headers, name); }
std::string Response::Trailer(std::string_view name) const { return Find(trailers, name); }

// Shared by the Session's stream map, the nghttp2 stream user data and the Binding; its fields are
// used under Session::mu_, including from nghttp2 callbacks, which run inside nghttp2 calls made
// with mu_ held.
struct RequestStream::State {
  // Each wake channel holds one signal, so a wake sent before anyone waits is kept and further
  // ones are dropped; waiters always recheck the state after waking.
  explicit State(asio::any_io_executor ex) : read_wake(ex, 1), write_wake(ex, 1) {}
  int32_t id = -1;
  bool open = true;  // nghttp2 still knows the stream
  // response
  Response resp;
  bool head_done = false, remote_end = false;
  std::vector<uint8_t> rbuf;
  // Read position in rbuf; both are reset once everything is read, so the buffer does not grow
  // over a stream's life.
  size_t roff = 0;
  // request body
  std::vector<uint8_t> sbuf;
  size_t soff = 0;
  // deferred: ReadBody found nothing to send and returned NGHTTP2_ERR_DEFERRED, so nghttp2 asks
  // again only after Resume calls nghttp2_session_resume_data.
  bool send_end = false, deferred = false, local_closed = false;
  std::string error;  // set once the stream failed
  // The server has answered on the stream (it saw the request), so it is never sent again.
  bool accepted = false;
  // Set by OnSent; Kill uses it to choose between refused (the head never left) and lost.
  bool headers_sent = false;
  // Refused unseen by the server (safe to send again), or lost with the connection's end.
  bool refused = false, lost = false;
  bool keep_sent = true;                        // sent still holds the whole body written so far
  std::vector<uint8_t> sent;                    // the body written, kept until accepted
  std::weak_ptr<RequestStream::Binding> owner;  // what sends the request again
  Wake read_wake, write_wake;
  void WakeAll() {
    read_wake.try_send(error_code{});
    write_wake.try_send(error_code{});
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(StreamPtr inner, Options o, std::function<void()> on_close)
      : inner_(std::move(inner)),
        ex_(NewStrand()),
        wake_(ex_, 1),
        watch_wake_(ex_, 1),
        idle_(o.idle_close),
        ping_after_(o.ping_after),
        ping_timeout_(o.ping_timeout),
        successor_(std::move(o.successor)),
        on_close_(std::move(on_close)) {}
  ~Session() {
    if (ng_) nghttp2_session_del(ng_);
  }

  // Automatic window updates are turned off, so WINDOW_UPDATE frames go out only after the consume
  // calls in Read, Reset and OnData; push is disabled and both windows are raised. The settings
  // are only queued here and leave with the first WriteLoop pass.
  Status Init() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnSent);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, OnNotSent);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_client_new2(&ng_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) return Errorf("h2: {}", nghttp2_strerror(rv));
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv, 2);
    // Stream id 0 names the connection: its window grows from the protocol default to
    // kConnectionWindow.
    nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return OkStatus();
  }

  // Each coroutine holds a shared pointer to the session, so it lives until all three loops have
  // returned; all run on the strand ex_.
  void Run() {
    auto self = shared_from_this();
    Spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->ReadLoop(); });
    Spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->WriteLoop(); });
    Spawn(ex_, [self]() -> asio::awaitable<void> { co_await self->Watch(); });
  }

  // body: bytes of the request body to send first (a request sent again), ended when end.
  Result<std::shared_ptr<RequestStream::State>> Open(const Request& r,
                                                     const std::vector<uint8_t>& body, bool end,
                                                     std::weak_ptr<RequestStream::Binding> owner) {
    std::vector<nghttp2_nv> nv;
    auto add = [&nv](const std::string& k, const std::string& v) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string kMethod = ":method", kScheme = ":scheme", kAuth = ":authority",
                             kPath = ":path";
    add(kMethod, r.method);
    add(kScheme, r.scheme);
    add(kAuth, r.authority);
    add(kPath, r.path);
    for (const auto& [k, v] : r.headers) add(k, v);
    auto st = std::make_shared<RequestStream::State>(ex_);
    st->owner = std::move(owner);
    {
      std::lock_guard<std::mutex> l(mu_);
      if (dead_) return Errorf("h2: connection closed: {}", reason_);
      if (goaway_) return Error("h2: the server is retiring the connection (GOAWAY)");
      // The State pointer is given as the stream's user data, which is how Of finds it in every
      // callback; without a body no data provider is passed and the request head ends the stream.
      nghttp2_data_provider dp{};
      dp.read_callback = ReadBody;
      int32_t id = nghttp2_submit_request(ng_, nullptr, nv.data(), nv.size(),
                                          r.has_body ? &dp : nullptr, st.get());
      if (id < 0) return Errorf("h2: cannot open a request: {}", nghttp2_strerror(id));
      st->id = id;
      if (!r.has_body) st->send_end = true;
      // A resend passes the kept body here: it becomes both what is sent and the copy kept for
      // another resend, and end marks it finished so ReadBody sets EOF once it drains.
      if (r.has_body) {
        st->sbuf = body;
        st->sent = body;
        st->send_end = end;
      }
      streams_[id] = st;
    }
    // Wakes WriteLoop so the HEADERS frame leaves without waiting for other traffic.
    Kick();
    return st;
  }

  // Not usable once dead, told GOAWAY, or with the next stream id at 2^30, well inside the 31-bit
  // id space; the server's stream limit is clamped to 1..128, so a limit of 0 still allows one
  // stream and 1000 counts as 128.
  bool Usable() {
    std::lock_guard<std::mutex> l(mu_);
    if (dead_ || goaway_ || nghttp2_session_get_next_stream_id(ng_) >= (1u << 30)) return false;
    uint32_t limit =
        nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    return streams_.size() < std::clamp<uint32_t>(limit, 1, 128);
  }
  size_t Active() {
    std::lock_guard<std::mutex> l(mu_);
    return streams_.size();
  }
  uint64_t PingsSent() {
    std::lock_guard<std::mutex> l(mu_);
    return pings_sent_;
  }
  uint64_t PingsAnswered() {
    std::lock_guard<std::mutex> l(mu_);
    return pings_answered_;
  }
  std::string Reason() {
    std::lock_guard<std::mutex> l(mu_);
    return reason_;
  }
  const std::function<asio::awaitable<Result<std::shared_ptr<Connection>>>()>& successor() const {
    return successor_;
  }
  asio::any_io_executor executor() const { return ex_; }

  // The request never reached the server and its whole body is still at hand.
  bool Resendable(const RequestStream::State& st) {
    std::lock_guard<std::mutex> l(mu_);
    return st.refused && !st.accepted && st.keep_sent && !st.local_closed;
  }
  // The body written so far and whether it was ended; what a resend starts with.
  std::pair<std::vector<uint8_t>, bool> Written(const RequestStream::State& st) {
    std::lock_guard<std::mutex> l(mu_);
    return {st.sent, st.send_end};
  }
  // Atomic, read without mu_; set by OnFrame when the server first answers any stream.
  bool Served() const { return served_.load(); }
  // True also for a refusal, so a refused request that could not be moved reports itself lost.
  bool Lost(const RequestStream::State& st) {
    std::lock_guard<std::mutex> l(mu_);
    return st.lost || st.refused;
  }

  // Runs once: dead_ guards it, so later calls return at once and on_close_ fires a single time.
  // Streams are taken out under mu_; outside it, the writer and watcher are woken to see dead_,
  // the inner stream is closed so ReadLoop's pending read ends, and queued refusals are started.
  void Kill(const std::string& why) {
    std::map<int32_t, std::shared_ptr<RequestStream::State>> streams;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (dead_) return;
      dead_ = true;
      reason_ = why;
      streams.swap(streams_);
      for (auto& [id, st] : streams) {
        st->open = false;
        // A stream already finished in both directions keeps no error, so its data still reads to
        // a clean end.
        if (st->error.empty() && !(st->remote_end && st->send_end)) {
          st->error = "h2: " + why;
          // Closed by us (the instance ends): nothing to send again, and nothing lost to warn
          // of. A request whose head never left cannot have been seen.
          if (why != kClosedHere && st->headers_sent) {
            st->lost = true;
          } else if (why != kClosedHere) {
            st->refused = true;
            resend_.push_back(st);
          }
        }
        st->WakeAll();
      }
    }
    wake_.try_send(error_code{});
    watch_wake_.try_send(error_code{});
    inner_->Close();
    if (on_close_) on_close_();
    StartResends();
  }

  // Sends the refused requests again from tasks of their own: a request nobody reads or
  // writes at the moment (an upload waiting for the download) would otherwise wait forever.
  // Called without mu_.
  void StartResends();

  void Kick() { wake_.try_send(error_code{}); }

  // ---- per-stream operations, called by RequestStream ----

  asio::awaitable<size_t> Read(std::shared_ptr<RequestStream::State> st, asio::mutable_buffer b,
                               error_code& ec) {
    // Buffered data is returned before any status, end or error is reported. Example: a stream
    // reset after 10 bytes arrived still yields those 10 bytes, and only the next call reports
    // connection_reset.
    for (;;) {
      {
        std::unique_lock<std::mutex> l(mu_);
        size_t avail = st->rbuf.size() - st->roff;
        if (avail > 0 && st->head_done) {
          size_t n = std::min(avail, b.size());
          std::memcpy(b.data(), st->rbuf.data() + st->roff, n);
          st->roff += n;
          if (st->roff == st->rbuf.size()) {
            st->rbuf.clear();
            st->roff = 0;
          }
          // Returns n bytes of window credit to nghttp2; the Kick lets WriteLoop send the
          // WINDOW_UPDATE.
          Consume(*st, n);
          l.unlock();
          Kick();
          ec = {};
          co_return n;
        }
        // A final status outside 200..299 fails the read with connection_refused once any buffered
        // body has been read, and records the status as the error if none is set.
        if (st->head_done && (st->resp.status < 200 || st->resp.status > 299)) {
          ec = asio::error::connection_refused;
          if (st->error.empty()) st->error = fmt::format("h2: status {}", st->resp.status);
          co_return 0;
        }
        if (st->remote_end && st->error.empty()) {
          ec = asio::error::eof;
          co_return 0;
        }
        if (!st->error.empty() || st->local_closed) {
          ec = asio::error::connection_reset;
          co_return 0;
        }
      }
      error_code wec;
      co_await st->read_wake.async_receive(asio::redirect_error(asio::use_awaitable, wec));
    }
  }

  // *taken: how much of b was queued (and kept for a resend) before a failure.
  asio::awaitable<void> Write(std::shared_ptr<RequestStream::State> st, asio::const_buffer b,
                              error_code& ec, size_t* taken) {
    // Each pass under mu_ queues as much as fits in kSendBuffer, then waits for ReadBody to drain
    // some. Example: 600 KiB into an empty buffer queues 256 KiB, waits, and continues in parts as
    // nghttp2 takes the bytes.
    const uint8_t* p = static_cast<const uint8_t*>(b.data());
    size_t left = b.size();
    *taken = 0;
    while (left > 0) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!st->error.empty() || st->local_closed || st->send_end || !st->open) {
          ec = asio::error::broken_pipe;
          co_return;
        }
        size_t queued = st->sbuf.size() - st->soff;
        if (queued < kSendBuffer) {
          size_t n = std::min(left, kSendBuffer - queued);
          if (st->soff > 0 && st->soff == st->sbuf.size()) {
            st->sbuf.clear();
            st->soff = 0;
          }
          st->sbuf.insert(st->sbuf.end(), p, p + n);
          // The kept copy grows only until the server first answers; past kReplayLimit it is
          // dropped for good. Example: with 2 MiB kept, one more byte exceeds the limit, keep_sent
          // turns false and Resendable stays false for the rest of the stream.
          if (!st->accepted && st->keep_sent) {
            if (st->sent.size() + n > kReplayLimit) {
              st->keep_sent = false;
              std::vector<uint8_t>().swap(st->sent);
            } else {
              st->sent.insert(st->sent.end(), p, p + n);
            }
          }
          p += n;
          left -= n;
          *taken += n;
          // A provider that returned DEFERRED is asked again now that bytes are queued.
          Resume(*st);
        }
      }
      Kick();
      // Returns once every byte is queued, not once it has gone out.
      if (left == 0) break;
      error_code wec;
      co_await st->write_wake.async_receive(asio::redirect_error(asio::use_awaitable, wec));
    }
    ec = {};
  }

  // Idempotent; ReadBody sets the EOF flag once the queued body drains, and a deferred provider is
  // resumed so it sees the end even with nothing left to send.
  void EndBody(const std::shared_ptr<RequestStream::State>& st) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (st->send_end) return;
      st->send_end = true;
      Resume(*st);
    }
    Kick();
  }

  // Idempotent local close: unread bytes are dropped and their credit returned to the connection,
  // and RST_STREAM with CANCEL is sent unless both sides already ended and the whole body went
  // out.
  void Reset(const std::shared_ptr<RequestStream::State>& st) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (st->local_closed) return;
      st->local_closed = true;
      size_t unread = st->rbuf.size() - st->roff;
      st->rbuf.clear();
      st->roff = 0;
      // Bytes never read still count against the shared connection's window, also when the
      // stream itself has already closed; without this a long-lived connection stalls.
      if (!dead_ && unread) nghttp2_session_consume_connection(ng_, unread);
      if (!dead_ && st->open) {
        if (!(st->remote_end && st->send_end && st->soff == st->sbuf.size()))
          nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
      }
      st->WakeAll();
    }
    Kick();
  }

  // Waits for a final head and returns it whatever its status; fails when the stream errs or ends
  // first.
  asio::awaitable<Result<Response>> Head(std::shared_ptr<RequestStream::State> st) {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu_);
        if (st->head_done) co_return st->resp;
        if (!st->error.empty()) co_return Error(st->error);
        if (st->remote_end || st->local_closed) co_return Error("h2: the stream ended early");
      }
      error_code wec;
      co_await st->read_wake.async_receive(asio::redirect_error(asio::use_awaitable, wec));
    }
  }

  // A copy taken under mu_, with whatever trailers have arrived so far.
  Response Final(const RequestStream::State& st) {
    std::lock_guard<std::mutex> l(mu_);
    return st.resp;
  }
  std::string ErrorOf(const RequestStream::State& st) {
    std::lock_guard<std::mutex> l(mu_);
    return st.error;
  }

 private:
  // Called with mu_ held.
  void Consume(RequestStream::State& st, size_t n) {
    if (dead_) return;
    if (st.open)
      nghttp2_session_consume(ng_, st.id, n);
    else
      nghttp2_session_consume_connection(ng_, n);
  }
  void Resume(RequestStream::State& st) {
    if (st.deferred && st.open && !dead_) {
      st.deferred = false;
      nghttp2_session_resume_data(ng_, st.id);
    }
  }

  static RequestStream::State* Of(nghttp2_session* ng, int32_t id) {
    return static_cast<RequestStream::State*>(nghttp2_session_get_stream_user_data(ng, id));
  }

  // Called by nghttp2 during nghttp2_session_mem_send, so under mu_. It copies at most len queued
  // bytes, sets EOF when the queue empties after the body was ended, and wakes a writer waiting
  // for room.
  static ssize_t ReadBody(nghttp2_session* ng, int32_t id, uint8_t* buf, size_t len,
                          uint32_t* flags, nghttp2_data_source*, void*) {
    RequestStream::State* st = Of(ng, id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t avail = st->sbuf.size() - st->soff;
    // Nothing queued and not ended: defer, and record it so Resume knows to wake nghttp2 later.
    if (avail == 0) {
      if (st->send_end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(avail, len);
    std::memcpy(buf, st->sbuf.data() + st->soff, n);
    st->soff += n;
    if (st->soff == st->sbuf.size()) {
      st->sbuf.clear();
      st->soff = 0;
      if (st->send_end) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    st->write_wake.try_send(error_code{});
    return ssize_t(n);
  }

  // Collects fields of HEADERS frames only. A 1xx head leaves status at 0, so its fields are
  // dropped; once a final status is set the head's fields go to headers, and after the head is
  // done to trailers. Example: a 100 head then a 200 head keeps only the 200 head's fields.
  static int OnHeader(nghttp2_session* ng, const nghttp2_frame* f, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    RequestStream::State* st = Of(ng, f->hd.stream_id);
    if (!st) return 0;
    std::string k(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (k == ":status") {
      int code = std::atoi(v.c_str());
      if (code >= 200) st->resp.status = code;  // 1xx heads are skipped
      return 0;
    }
    if (st->head_done)
      st->resp.trailers.emplace_back(std::move(k), std::move(v));
    else if (st->resp.status >= 200)
      st->resp.headers.emplace_back(std::move(k), std::move(v));
    return 0;
  }

  // Runs for each received frame after its fields reached OnHeader. GOAWAY makes the session
  // refuse new requests; a PING ACK is counted only while a ping of ours is out.
  static int OnFrame(nghttp2_session* ng, const nghttp2_frame* f, void* user) {
    auto* self = static_cast<Session*>(user);
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_ = true;
      return 0;
    }
    if (f->hd.type == NGHTTP2_PING && (f->hd.flags & NGHTTP2_FLAG_ACK)) {
      if (self->ping_out_) ++self->pings_answered_;
      self->ping_out_ = false;
      return 0;
    }
    // Any frame other than RST_STREAM on a stream, a WINDOW_UPDATE included, marks the request
    // accepted: the kept body is freed, Write stops keeping one, and the request can no longer be
    // resent.
    if (f->hd.stream_id != 0 && f->hd.type != NGHTTP2_RST_STREAM) {
      // Any answer on the stream shows the server took the request.
      if (RequestStream::State* st = Of(ng, f->hd.stream_id); st && !st->accepted) {
        st->accepted = true;
        self->served_ = true;
        std::vector<uint8_t>().swap(st->sent);
      }
    }
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    RequestStream::State* st = Of(ng, f->hd.stream_id);
    if (!st) return 0;
    // A HEADERS frame after a final status completes the head; END_STREAM without one completes it
    // too, and with no status at all fails the stream.
    if (f->hd.type == NGHTTP2_HEADERS && st->resp.status >= 200) st->head_done = true;
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->remote_end = true;
      if (!st->head_done) {
        st->head_done = true;
        if (st->resp.status == 0) st->error = "h2: a response without a status";
      }
    }
    st->read_wake.try_send(error_code{});
    return 0;
  }

  // Data for an unknown or locally closed stream is consumed at once, so it never holds the
  // windows.
  static int OnData(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void*) {
    RequestStream::State* st = Of(ng, id);
    if (!st || st->local_closed) {
      nghttp2_session_consume(ng, id, len);
      return 0;
    }
    st->rbuf.insert(st->rbuf.end(), data, data + len);
    st->read_wake.try_send(error_code{});
    return 0;
  }

  // Sets at most one error, the first that applies: a refusal of an unanswered request queues it
  // for a resend, another error code is a reset, and a close before the server ended is an early
  // close; a locally closed stream gets none. The close also restarts the idle clock.
  static int OnClose(nghttp2_session* ng, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(id);
    if (it == self->streams_.end()) return 0;
    auto st = it->second;
    self->streams_.erase(it);
    st->open = false;
    // Streams above a GOAWAY's last stream id are closed with this code as well.
    if (code == NGHTTP2_REFUSED_STREAM && !st->local_closed && st->error.empty() && !st->accepted) {
      st->refused = true;
      st->error = "h2: the server refused the stream";
      self->resend_.push_back(st);
    }
    if (code != NGHTTP2_NO_ERROR && !st->local_closed && st->error.empty() && !st->remote_end)
      st->error = fmt::format("h2: the server reset the stream ({})", nghttp2_http2_strerror(code));
    if (!st->remote_end && st->error.empty() && !st->local_closed)
      st->error = "h2: the stream closed early";
    // Bytes the reader has not taken yet still hold the connection's window.
    st->WakeAll();
    self->last_active_ = std::chrono::steady_clock::now();
    return 0;
  }

  // Marks that the request head left, which Kill reads to tell lost from refused.
  static int OnSent(nghttp2_session*, const nghttp2_frame* f, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(f->hd.stream_id);
    if (it != self->streams_.end()) it->second->headers_sent = true;
    return 0;
  }

  // A request head that could not go out (a GOAWAY came first): the stream never opened, so
  // no close follows; the request was not seen.
  static int OnNotSent(nghttp2_session*, const nghttp2_frame* f, int lib_error, void* user) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto* self = static_cast<Session*>(user);
    auto it = self->streams_.find(f->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    auto st = it->second;
    self->streams_.erase(it);
    st->open = false;
    if (st->error.empty() && !st->local_closed) {
      st->refused = true;
      st->error = fmt::format("h2: the request was not sent: {}", nghttp2_strerror(lib_error));
      self->resend_.push_back(st);
    }
    st->WakeAll();
    return 0;
  }

  // Reads up to 32 KiB at a time and feeds it to nghttp2 under mu_, so all receive callbacks run
  // locked; afterwards refusals found by the callbacks start and the writer is woken to send
  // acknowledgements and window updates.
  asio::awaitable<void> ReadLoop() {
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      error_code ec;
      size_t n = co_await inner_->ReadSome(asio::buffer(buf), ec);
      if (ec) {
        Kill(ec == asio::error::eof ? "the server closed the connection" : ec.message());
        co_return;
      }
      std::string fail;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (dead_) co_return;
        last_recv_ = std::chrono::steady_clock::now();
        ssize_t rv = nghttp2_session_mem_recv(ng_, buf.data(), n);
        if (rv < 0) fail = nghttp2_strerror(int(rv));
      }
      if (!fail.empty()) {
        Kill(fail);
        co_return;
      }
      StartResends();
      Kick();
    }
  }

  // Each pass gathers frames up to about 64 KiB (the last frame may pass it) and writes them,
  // looping at once while more is pending. With nothing to write it ends the session when nghttp2
  // wants neither to read nor write, or when no stream has been open for idle_, and otherwise
  // waits for a Kick or the idle timer.
  asio::awaitable<void> WriteLoop() {
    std::vector<uint8_t> out;
    asio::steady_timer idle(ex_);
    last_active_ = std::chrono::steady_clock::now();
    for (;;) {
      out.clear();
      bool finished = false, idle_now = false;
      std::string fail;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (dead_) co_return;
        while (out.size() < 64 * 1024) {
          const uint8_t* d = nullptr;
          ssize_t n = nghttp2_session_mem_send(ng_, &d);
          if (n < 0) {
            fail = nghttp2_strerror(int(n));
            break;
          }
          if (n == 0) break;
          out.insert(out.end(), d, d + n);
        }
        finished = !nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_);
        if (!streams_.empty()) last_active_ = std::chrono::steady_clock::now();
        idle_now = streams_.empty() && std::chrono::steady_clock::now() - last_active_ >= idle_;
      }
      if (!fail.empty()) {
        Kill(fail);
        co_return;
      }
      StartResends();
      if (!out.empty()) {
        error_code ec;
        co_await inner_->WriteAll(asio::buffer(out), ec);
        if (ec) {
          Kill(ec.message());
          co_return;
        }
        continue;
      }
      if (finished) {
        Kill("the session ended");
        co_return;
      }
      if (idle_now) {
        Kill("idle");
        co_return;
      }
      // The timer wakes the loop even with no Kick, so idleness is noticed. Example: with idle_ at
      // 60 s and the last stream closed at t, the next wake comes at most 60 s later and finds the
      // session idle.
      idle.expires_after(idle_);
      error_code wec;
      co_await (wake_.async_receive(asio::redirect_error(asio::use_awaitable, wec)) ||
                idle.async_wait(asio::redirect_error(asio::use_awaitable, wec)));
    }
  }

  // Pings a connection the server has been silent on, and drops it when the ping goes
  // unanswered: a server that stops reading leaves the socket open and every stream stalled.
  // Runs apart from the writer, which may itself be stuck on a full socket.
  asio::awaitable<void> Watch() {
    // The check interval is a quarter of the shorter setting, at least 10 ms. Example: ping_after
    // 30 s and ping_timeout 15 s give 3750 ms, so a ping goes out up to 3.75 s after 30 s of
    // silence and a missing answer is seen up to 3.75 s late.
    asio::steady_timer t(ex_);
    {
      std::lock_guard<std::mutex> l(mu_);
      last_recv_ = std::chrono::steady_clock::now();
    }
    auto step = std::max(std::chrono::milliseconds(10), std::min(ping_after_, ping_timeout_) / 4);
    for (;;) {
      t.expires_after(step);
      error_code ec;
      co_await (t.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                watch_wake_.async_receive(asio::redirect_error(asio::use_awaitable, ec)));
      bool kick = false, expired = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (dead_) co_return;
        auto now = std::chrono::steady_clock::now();
        // While a ping is out no other is sent, and received data does not clear it: only its ACK
        // does.
        if (ping_out_) {
          expired = now - ping_sent_ >= ping_timeout_;
        } else if (now - last_recv_ >= ping_after_ &&
                   nghttp2_submit_ping(ng_, NGHTTP2_FLAG_NONE, nullptr) == 0) {
          ping_out_ = true;
          ping_sent_ = now;
          ++pings_sent_;
          kick = true;
        }
      }
      if (kick) Kick();
      if (!expired) continue;
      Kill(fmt::format("the server did not answer a ping within {} ms", ping_timeout_.count()));
      co_return;
    }
  }

  StreamPtr inner_;
  asio::strand<asio::any_io_executor> ex_;
  Wake wake_, watch_wake_;
  std::chrono::milliseconds idle_, ping_after_, ping_timeout_;
  std::function<asio::awaitable<Result<std::shared_ptr<Connection>>>()> successor_;
  std::function<void()> on_close_;  // called once, by Kill
  std::mutex mu_;
  nghttp2_session* ng_ = nullptr;
  std::map<int32_t, std::shared_ptr<RequestStream::State>> streams_;
  std::vector<std::shared_ptr<RequestStream::State>> resend_;  // refused, not yet taken up
  bool dead_ = false, goaway_ = false;
  std::atomic<bool> served_{false};  // the server has taken a request on this connection
  std::string reason_;
  std::chrono::steady_clock::time_point last_active_;
  std::chrono::steady_clock::time_point last_recv_, ping_sent_;
  bool ping_out_ = false;
  uint64_t pings_sent_ = 0, pings_answered_ = 0;
};

// ---- RequestStream's binding to a connection -------------------------------------------

// The connection and stream a request is on now; a resend moves it to another pair. One
// reader and one writer may find the refusal together: the first moves the request, the other
// waits for it.
struct RequestStream::Binding : std::enable_shared_from_this<RequestStream::Binding> {
  Binding(std::shared_ptr<Session> session, Request r)
      : s(std::move(session)), req(std::move(r)), moved(s->executor(), 2) {}
  struct Now {
    std::shared_ptr<Session> s;
    std::shared_ptr<State> st;
    uint64_t gen;
  };
  Now Current() {
    std::lock_guard<std::mutex> l(mu);
    return {s, st, gen};
  }

  // True when the request is on a fresh connection: moved from refused by this call or another.
  asio::awaitable<bool> Resend(const State* refused) {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(mu);
        if (st.get() != refused) co_return true;
        if (closed || failed) co_return false;
        if (!moving) {
          moving = true;
          break;
        }
      }
      error_code wec;
      co_await moved.async_receive(asio::redirect_error(asio::use_awaitable, wec));
    }
    std::shared_ptr<Session> old_s;
    std::shared_ptr<State> old_st;
    {
      std::lock_guard<std::mutex> l(mu);
      old_s = s;
      old_st = st;
    }
    bool ok = false;
    std::string why;
    // A request already accepted, past kReplayLimit or closed by its owner fails with the stream's
    // own error.
    if (!old_s->Resendable(*old_st)) {
      why = old_s->ErrorOf(*old_st);
    } else if (resends >= kMaxResends || moves >= kMaxMoves || !old_s->successor()) {
      why = "no connection left to send it on";
    } else {
      // The connection handed over may itself have been told GOAWAY a moment ago: ask again.
      for (int tries = 0; !ok && tries < kOpenTries; ++tries) {
        auto conn = co_await old_s->successor()();
        if (!conn.ok()) {
          why = conn.error().message();
          break;
        }
        // mu stays held while reading the body and opening the new stream, so ShutdownWrite, which
        // takes mu, cannot end the body on the old State between the two.
        std::lock_guard<std::mutex> l(mu);
        if (closed) break;
        // Written() is read under mu: a writer that ends the body takes mu first.
        auto [body, end] = old_s->Written(*old_st);
        auto nst = (*conn)->s_->Open(req, body, end || ended, weak_from_this());
        if (nst.ok()) {
          s = (*conn)->s_;
          st = *nst;
          ++gen;
          if (!old_s->Served()) ++resends;
          ++moves;
          ok = true;
        } else {
          why = nst.error().message();
        }
      }
    }
    {
      std::lock_guard<std::mutex> l(mu);
      moving = false;
      // failed is final: later calls return false without trying again.
      if (!ok) failed = true;
    }
    if (ok) s->Kick();
    if (!ok && !why.empty())
      Logf(Severity::kWarning, "h2: a refused request {} could not be sent again: {}", req.path,
           why);
    // Two signals, so both a reader and a writer waiting in the first loop wake.
    moved.try_send(error_code{});
    moved.try_send(error_code{});
    co_return ok;
  }

  std::mutex mu;
  std::shared_ptr<Session> s;
  std::shared_ptr<State> st;  // set under mu once opened
  const Request req;
  uint64_t gen = 0;
  int resends = 0;
  int moves = 0;
  bool moving = false, closed = false, failed = false, ended = false;
  Wake moved;
};

// The queue is taken under mu_ and the moves are spawned without it, since Resend takes mu_ again;
// a State whose Binding is gone, or that is no longer resendable, is dropped.
void Session::StartResends() {
  std::vector<std::shared_ptr<RequestStream::State>> refused;
  {
    std::lock_guard<std::mutex> l(mu_);
    refused.swap(resend_);
  }
  for (auto& st : refused) {
    auto b = st->owner.lock();
    if (!b || !Resendable(*st)) continue;
    Spawn(ex_, [b, st]() -> asio::awaitable<void> { co_await b->Resend(st.get()); });
  }
}

// ---- Connection -----------------------------------------------------------------------------

std::shared_ptr<Connection> Connection::Start(StreamPtr inner, Options o,
                                              std::function<void()> on_close) {
  // When Init fails the Connection is still returned, already killed: Usable is false, Open fails
  // with the reason, and on_close has run.
  std::shared_ptr<Connection> c(new Connection);
  c->s_ = std::make_shared<Session>(std::move(inner), o, std::move(on_close));
  Status s = c->s_->Init();
  if (!s.ok()) {
    c->s_->Kill(s.error().message());
    return c;
  }
  c->s_->Run();
  return c;
}

Connection::~Connection() = default;

// The Binding is made first so the State can name it as owner; st is stored under mu because a
// resend may read it as soon as the stream exists.
Result<std::shared_ptr<RequestStream>> Connection::Open(const Request& req) {
  auto b = std::make_shared<RequestStream::Binding>(s_, req);
  auto st = s_->Open(req, {}, false, b);
  if (!st.ok()) return st.error();
  {
    std::lock_guard<std::mutex> l(b->mu);
    b->st = *st;
  }
  std::shared_ptr<RequestStream> r(new RequestStream);
  r->b_ = b;
  return r;
}

bool Connection::Usable() const { return s_->Usable(); }
size_t Connection::ActiveStreams() const { return s_->Active(); }
uint64_t Connection::PingsSent() const { return s_->PingsSent(); }
uint64_t Connection::PingsAnswered() const { return s_->PingsAnswered(); }
std::string Connection::Reason() const { return s_->Reason(); }
void Connection::Close() { s_->Kill(kClosedHere); }

// ---- RequestStream --------------------------------------------------------------------------

RequestStream::~RequestStream() {
  if (!b_) return;
  auto now = b_->Current();
  now.s->Reset(now.st);
}

// On failure of a resendable stream the request is moved and the read retried on its new stream;
// if the move fails, 0 is returned with the read's error.
asio::awaitable<size_t> RequestStream::ReadSome(asio::mutable_buffer b, error_code& ec) {
  for (;;) {
    auto now = b_->Current();
    size_t n = co_await now.s->Read(now.st, b, ec);
    if (!ec || !now.s->Resendable(*now.st)) co_return n;
    if (!co_await b_->Resend(now.st.get())) co_return 0;
  }
}

asio::awaitable<void> RequestStream::WriteAll(asio::const_buffer b, error_code& ec) {
  for (;;) {
    auto now = b_->Current();
    size_t taken = 0;
    co_await now.s->Write(now.st, b, ec, &taken);
    // Example: writing 100 KiB, of which 40 KiB was queued before the refusal, leaves 60 KiB to
    // write on the new stream, the 40 KiB travelling in the kept body.
    b += taken;  // what was taken is in the kept body a resend starts with
    if (!ec || !now.s->Resendable(*now.st)) co_return;
    if (!co_await b_->Resend(now.st.get())) co_return;
  }
}

// Taken under the Binding's mu, so a concurrent move sees either the ended body or the flag.
void RequestStream::ShutdownWrite() {
  std::lock_guard<std::mutex> l(b_->mu);
  b_->ended = true;
  b_->s->EndBody(b_->st);
}

// closed is set before the reset so a concurrent Resend stops, and the wake frees a caller waiting
// on moved to see it.
void RequestStream::Close() {
  std::shared_ptr<Session> s;
  std::shared_ptr<State> st;
  {
    std::lock_guard<std::mutex> l(b_->mu);
    b_->closed = true;
    s = b_->s;
    st = b_->st;
  }
  s->Reset(st);
  b_->moved.try_send(error_code{});
}

asio::awaitable<Result<Response>> RequestStream::Head() {
  for (;;) {
    auto now = b_->Current();
    auto r = co_await now.s->Head(now.st);
    if (r.ok() || !now.s->Resendable(*now.st)) co_return r;
    if (!co_await b_->Resend(now.st.get())) co_return r;
  }
}

Response RequestStream::Final() const {
  auto now = b_->Current();
  return now.s->Final(*now.st);
}
std::string RequestStream::Error() const {
  auto now = b_->Current();
  return now.s->ErrorOf(*now.st);
}
bool RequestStream::LostWithConnection() const {
  auto now = b_->Current();
  return now.s->Lost(*now.st);
}
// Counts moves off connections that had served no request, not every move.
int RequestStream::Resent() const {
  std::lock_guard<std::mutex> l(b_->mu);
  return b_->resends;
}

}  // namespace orv::core::h2
