/*
 * Keeps one connection to the engine's Unix control socket on the GLib main loop and carries
 * requests and events over it. attempt connects asynchronously; on failure it retries with
 * doubling backoff and runs the installer once per run of failures. connected builds a Conn for
 * reading and a LineQueue for writing, publishes the writer in Daemon and sends the start-up
 * requests. request waits in look until a writer exists, and send then tags the request with an id
 * and a deadline. handle_line resolves replies by id or relays events, and lost fails every
 * pending request and reconnects. The shared alive_ flag lets callbacks notice that the client was
 * destroyed.
 */
#include "src/daemon/engine_client.h"

#include <gio/gunixsocketaddress.h>
#include <unistd.h>

#include <climits>
#include <cstring>

namespace orv::shell {

using Clock = std::chrono::steady_clock;

BridgeError service_unavailable() {
  return BridgeError::New(kServiceUnavailable, "service_unavailable");
}
BridgeError service_timeout() { return BridgeError::New(kServiceTimeout, "timeout"); }

// engine_path tries these in order against the program's folder, and the first that exists wins.
const char* const kEngineCandidates[4] = {
    "../Resources/engine/orvd",
    "../lib/orvantide-vpn/engine/orvd",
    "../lib/Orvantide VPN/engine/orvd",
    "engine/orvd",
};

// ---- writer ----

LineQueue::LineQueue(GOutputStream* out)
    : out_(G_OUTPUT_STREAM(g_object_ref(out))), cancel_(g_cancellable_new()) {}

LineQueue::~LineQueue() {
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  g_object_unref(out_);
}

// Each line gets its newline here. Writing starts only when self_ is set, which connected does;
// otherwise the line waits in lines_.
bool LineQueue::push(std::string line) {
  if (closed_) return false;
  line += '\n';
  lines_.push_back(std::move(line));
  if (auto self = self_.lock()) pump(self);
  return true;
}

void LineQueue::close() {
  closed_ = true;
  lines_.clear();
  g_cancellable_cancel(cancel_);
}

// Only one write is in flight at a time. current_ holds the bytes for the whole asynchronous
// write, and the heap-held shared_ptr keeps the queue alive until on_written frees it.
void LineQueue::pump(const std::shared_ptr<LineQueue>& self) {
  if (writing_ || closed_ || lines_.empty()) return;
  writing_ = true;
  current_ = std::move(lines_.front());
  lines_.pop_front();
  g_output_stream_write_all_async(out_, current_.data(), current_.size(), G_PRIORITY_DEFAULT,
                                  cancel_, &LineQueue::on_written,
                                  new std::shared_ptr<LineQueue>(self));
}

void LineQueue::on_written(GObject* src, GAsyncResult* res, gpointer p) {
  std::unique_ptr<std::shared_ptr<LineQueue>> holder(static_cast<std::shared_ptr<LineQueue>*>(p));
  std::shared_ptr<LineQueue> q = *holder;
  GError* err = nullptr;
  gboolean ok = g_output_stream_write_all_finish(G_OUTPUT_STREAM(src), res, nullptr, &err);
  // Cleared before the error check so that the next pump, or a later push, can start a new write.
  q->writing_ = false;
  if (!ok) {
    g_error_free(err);
    q->close();  // the writer ends at the first write error
    return;
  }
  q->pump(q);
}

// ---- installer ----

std::optional<std::string> engine_path(const EngineOptions& o) {
  // An empty exe_dir means the folder of /proc/self/exe. readlink writes no terminator, so one
  // byte is kept free for it and n <= 0 gives nullopt.
  std::string dir = o.exe_dir;
  if (dir.empty()) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    buf[n] = '\0';
    gchar* d = g_path_get_dirname(buf);
    dir = d;
    g_free(d);
  }
  for (const char* c : kEngineCandidates) {
    gchar* p = g_build_filename(dir.c_str(), c, nullptr);
    std::string path = p;
    g_free(p);
    if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> install_engine(const EngineOptions& o) {
  auto path = engine_path(o);
  if (!path) return std::nullopt;
  gchar* text = g_utf8_make_valid(path->c_str(), -1);
  const gchar* argv[] = {o.pkexec.c_str(), text, "install", nullptr};
  // GSubprocess reaps the child itself; its outcome is not awaited.
  GSubprocess* sp = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, nullptr);
  g_free(text);
  if (sp) g_object_unref(sp);
  return path;
}

// ---- connection ----

struct EngineClient::Conn {
  // dead is set once the connection is abandoned; read callbacks already queued check it and
  // return without touching owner.
  EngineClient* owner;
  GSocketConnection* sc;
  GDataInputStream* in;
  GCancellable* cancel;
  bool dead = false;
  // Cancels any pending read before closing the stream and dropping the GIO references.
  ~Conn() {
    g_cancellable_cancel(cancel);
    g_io_stream_close(G_IO_STREAM(sc), nullptr, nullptr);
    g_object_unref(in);
    g_object_unref(sc);
    g_object_unref(cancel);
  }
};

// A request still waiting for a writer: start bounds the wait by wait_limit, and poll re-runs look
// every wait_poll.
struct EngineClient::Waiter {
  std::string method;
  Json params;
  Done done;
  Clock::time_point start;
  Timer poll;
};

EngineClient::EngineClient(Daemon& d, EngineOptions o, EngineHooks h)
    : d_(d), opts_(std::move(o)), hooks_(std::move(h)), delay_(opts_.backoff_initial) {
  client_ = g_socket_client_new();
  cancel_ = g_cancellable_new();
}

// alive_ is cleared first so that callbacks holding a copy stop touching this object. Cancelling
// cancel_ makes on_connected return early, before it uses its raw pointer.
EngineClient::~EngineClient() {
  *alive_ = false;
  g_cancellable_cancel(cancel_);
  retry_.stop();
  for (auto& w : waiting_) w->poll.stop();
  waiting_.clear();
  if (conn_) {
    conn_->dead = true;
    g_cancellable_cancel(conn_->cancel);
  }
  conn_.reset();
  if (d_.writer) d_.writer->close();
  d_.writer.reset();
  // Pending callbacks are dropped here without being called.
  d_.pending.clear();
  d_.connected.store(false);
  g_object_unref(cancel_);
  g_object_unref(client_);
}

void EngineClient::run() { attempt(); }

void EngineClient::attempt() {
  GSocketAddress* addr = g_unix_socket_address_new(opts_.socket_path.c_str());
  // this is passed as a raw pointer; the destructor's cancellation of cancel_ keeps on_connected
  // from using it after destruction.
  g_socket_client_connect_async(client_, G_SOCKET_CONNECTABLE(addr), cancel_,
                                &EngineClient::on_connected, this);
  g_object_unref(addr);
}

void EngineClient::on_connected(GObject* src, GAsyncResult* res, gpointer p) {
  GError* err = nullptr;
  GSocketConnection* sc = g_socket_client_connect_finish(G_SOCKET_CLIENT(src), res, &err);
  if (err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(err);  // the client is going away; p may be gone
    return;
  }
  auto* self = static_cast<EngineClient*>(p);
  if (!sc) {
    g_error_free(err);
    // The installer runs once per run of failures; installer_ran_ is reset only when a connection
    // succeeds.
    if (!self->installer_ran_) {
      self->installer_ran_ = true;
      install_engine(self->opts_);
    }
    auto wait = self->delay_;
    // With the defaults of 300 ms and 5000 ms, successive waits are 300, 600, 1200, 2400, 4800,
    // then 5000 ms from then on.
    self->delay_ = std::min(self->delay_ * 2, self->opts_.backoff_max);
    self->retry_.start(static_cast<unsigned>(wait.count()), [self] { self->attempt(); });
    return;
  }
  self->connected(sc);
}

void EngineClient::connected(GSocketConnection* sc) {
  delay_ = opts_.backoff_initial;
  installer_ran_ = false;
  auto c = std::make_shared<Conn>();
  c->owner = this;
  c->sc = sc;
  c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(sc)));
  // The stream is read as LF-terminated lines; a trailing CR is removed later in on_line.
  g_buffered_input_stream_set_buffer_size(G_BUFFERED_INPUT_STREAM(c->in), opts_.read_buffer);
  g_data_input_stream_set_newline_type(c->in, G_DATA_STREAM_NEWLINE_TYPE_LF);
  c->cancel = g_cancellable_new();
  conn_ = c;
  auto q = std::make_shared<LineQueue>(g_io_stream_get_output_stream(G_IO_STREAM(sc)));
  q->self_ = q;
  // Any earlier writer is closed so that its queued lines are never sent on the new connection.
  if (d_.writer) d_.writer->close();
  d_.writer = q;
  d_.connected.exchange(true);
  // The start-up requests only queue lines, so their replies are read once read_next below starts
  // reading.
  on_startup();
  read_next(c);
}

void EngineClient::read_next(const std::shared_ptr<Conn>& c) {
  g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, c->cancel, &EngineClient::on_line,
                                      new std::shared_ptr<Conn>(c));
}

namespace {

// UTF-8 check that lets NUL bytes through (a line with one simply fails to parse).
bool valid_utf8(const char* s, std::size_t n) {
  // g_utf8_validate fails any span that contains a NUL, so each NUL-free run is checked on its
  // own. For example, "a\0b" with n = 3 validates "a", then "b".
  std::size_t i = 0;
  while (i < n) {
    const void* z = std::memchr(s + i, 0, n - i);
    std::size_t end = z ? static_cast<std::size_t>(static_cast<const char*>(z) - s) : n;
    if (end > i && !g_utf8_validate(s + i, static_cast<gssize>(end - i), nullptr)) return false;
    i = end + 1;
  }
  return true;
}

}  // namespace

void EngineClient::on_line(GObject* src, GAsyncResult* res, gpointer p) {
  std::unique_ptr<std::shared_ptr<Conn>> holder(static_cast<std::shared_ptr<Conn>*>(p));
  std::shared_ptr<Conn> c = *holder;
  GError* err = nullptr;
  gsize len = 0;
  char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(src), res, &len, &err);
  if (c->dead) {
    if (err) g_error_free(err);
    g_free(line);
    return;
  }
  EngineClient* self = c->owner;
  // A null line means end of stream or a read error, and like invalid UTF-8 it drops the
  // connection.
  if (!line || !valid_utf8(line, len)) {
    if (err) g_error_free(err);
    g_free(line);
    self->lost(c);
    return;
  }
  if (len > 0 && line[len - 1] == '\r') --len;
  // The flag is copied because a done callback run by handle_line may destroy the client; the next
  // read starts only if it and the connection survived.
  auto alive = self->alive_;
  self->handle_line(line, len);
  g_free(line);
  if (*alive && !c->dead) self->read_next(c);
}

void EngineClient::handle_line(const char* line, std::size_t len) {
  // Parsing without exceptions gives a discarded value for bad JSON, and such lines, like
  // non-objects, are ignored.
  Json msg = Json::parse(line, line + len, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) return;
  auto id = msg.find("id");
  // Only an unsigned numeric id marks a reply. An id no longer pending, for example one that
  // already timed out, is ignored.
  if (id != msg.end() && id->is_number_unsigned()) {
    auto it = d_.pending.find(id->get<std::uint64_t>());
    if (it == d_.pending.end()) return;
    Done done = std::move(it->second.done);
    d_.pending.erase(it);
    auto e = msg.find("error");
    if (e != msg.end() && !e->is_null()) {
      // The message defaults to "error" and the code to none; only string members override them.
      BridgeError be{"error", std::nullopt};
      if (e->is_object()) {
        auto m = e->find("message");
        if (m != e->end() && m->is_string()) be.message = m->get<std::string>();
        auto k = e->find("code");
        if (k != e->end() && k->is_string()) be.code = k->get<std::string>();
      }
      done(std::move(be));
      return;
    }
    auto r = msg.find("result");
    done(r == msg.end() ? Json(nullptr) : *r);
    return;
  }
  auto ev = msg.find("event");
  if (ev == msg.end() || !ev->is_string()) return;
  std::string name = ev->get<std::string>();
  // stats events are dropped while the main window is inactive. Every other event goes to the tray
  // hook and then to the page as plugin "Vpn".
  if (name == "stats" && !main_window_active.load(std::memory_order_relaxed)) return;
  auto dv = msg.find("data");
  Json data = dv == msg.end() ? Json(nullptr) : *dv;
  if (hooks_.set_tray_state) hooks_.set_tray_state(name, data);
  if (hooks_.emit) hooks_.emit("Vpn", name, data);
}

void EngineClient::lost(const std::shared_ptr<Conn>& c) {
  c->dead = true;
  if (conn_ == c) conn_.reset();
  d_.connected.exchange(false);
  if (d_.writer) d_.writer->close();
  d_.writer.reset();
  // The map is moved out and cleared, so callbacks that issue new requests start from an empty
  // map, and the loop sees only the old entries.
  auto pending = std::move(d_.pending);
  d_.pending.clear();
  auto alive = alive_;
  for (auto& [id, p] : pending) {
    // Resetting the deadline first means that entry's timeout callback cannot fire later.
    p.deadline.reset();
    if (p.done) p.done(service_unavailable());
    if (!*alive) return;
  }
  if (hooks_.emit) {
    hooks_.emit("Vpn", "health", Json{{"event", "core-down"}, {"detail", "service_unavailable"}});
    if (!*alive) return;
  }
  attempt();  // the first attempt after a loss is immediate
}

// ---- requests ----

void EngineClient::request(const std::string& method, Json params, Done done) {
  auto w = std::make_shared<Waiter>();
  w->method = method;
  w->params = std::move(params);
  w->done = std::move(done);
  w->start = Clock::now();
  look(w);
}

void EngineClient::look(const std::shared_ptr<Waiter>& w) {
  // Removed first so that each poll re-inserts the waiter at most once.
  waiting_.erase(w);
  if (d_.writer) {
    send(w, d_.writer);
    return;
  }
  // With the defaults of 8000 ms and a 200 ms poll, a request waits through about 40 polls before
  // failing.
  if (Clock::now() - w->start > opts_.wait_limit) {
    w->done(service_unavailable());
    return;
  }
  waiting_.insert(w);
  w->poll.start(static_cast<unsigned>(opts_.wait_poll.count()), [this, w] { look(w); });
}

void EngineClient::send(const std::shared_ptr<Waiter>& w, const std::shared_ptr<LineQueue>& q) {
  // fetch_add returns the previous value, so ids start at 1.
  std::uint64_t id = d_.next_id.fetch_add(1) + 1;
  Daemon::Pending p;
  p.done = std::move(w->done);
  p.deadline = std::make_unique<Timer>();
  Json line = {{"id", id}, {"method", w->method}, {"params", std::move(w->params)}};
  d_.pending[id] = std::move(p);  // an older entry under this id is dropped
  // The replace handler turns invalid UTF-8 in params into replacement characters instead of
  // throwing.
  if (!q->push(line.dump(-1, ' ', false, Json::error_handler_t::replace))) {
    auto it = d_.pending.find(id);
    Done done = std::move(it->second.done);
    d_.pending.erase(it);
    done(service_unavailable());
    return;
  }
  auto it = d_.pending.find(id);
  if (it == d_.pending.end()) return;
  // When reply_timeout (120000 ms by default) runs out, the entry is erased and done gets the
  // timeout error.
  it->second.deadline->start(static_cast<unsigned>(opts_.reply_timeout.count()), [this, id] {
    auto it = d_.pending.find(id);
    if (it == d_.pending.end()) return;
    Done done = std::move(it->second.done);
    auto timer = std::move(it->second.deadline);  // the running timer must outlive its callback
    d_.pending.erase(it);
    done(service_timeout());
  });
}

// ---- start-up task ----

void EngineClient::on_startup() {
  request("getStatus", Json::object(), [this](Outcome o) {
    if (const Json* r = std::get_if<Json>(&o)) {
      if (hooks_.set_tray_state) hooks_.set_tray_state("state", *r);
      if (hooks_.emit) hooks_.emit("Vpn", "state", *r);
    }
    // getDaemonInfo runs whether or not getStatus succeeded.
    request("getDaemonInfo", Json::object(), [this](Outcome o) {
      const Json* r = std::get_if<Json>(&o);
      if (!r || !r->is_object()) return;
      auto v = r->find("version");
      if (v == r->end() || !v->is_string() || v->get<std::string>().empty()) return;
      if (!opts_.appimage) return;
      // The installer runs again only when running from an AppImage and the engine reports a
      // non-empty version different from this program's own.
      if (v->get<std::string>() != opts_.version) install_engine(opts_);
    });
  });
}

}  // namespace orv::shell
