/*
 * Gives pages a three-step HTTP client over one libsoup session. fetch checks the URL against the
 * domain scope and builds a message under a new numeric id; fetch_send starts it and answers with
 * status and headers; fetch_read_body drains the body into base64 and then forgets the id.
 * Requests live in Core's id map. Asynchronous callbacks hold only a weak pointer to Core plus a
 * strong one to their request, so a callback that arrives after the plugin is gone still answers
 * its page without touching the map. Each request's cancellable is tripped by its timeout, by a
 * redirect out of scope or by a cancel command, and failure() turns those flags into the page's
 * error text.
 */
#include "framework/http.h"

#include <libsoup/soup.h>

#include <map>

#include "framework/tls.h"

namespace orv::fw {

namespace {

// The encoded-part flags keep percent escapes as written, and the password is split out so that
// user information is seen and refused below.
constexpr GUriFlags kUriFlags = static_cast<GUriFlags>(
    G_URI_FLAGS_HAS_PASSWORD | G_URI_FLAGS_ENCODED_PATH | G_URI_FLAGS_ENCODED_QUERY |
    G_URI_FLAGS_ENCODED_FRAGMENT | G_URI_FLAGS_SCHEME_NORMALIZE);

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

bool uri_in_scope(const std::vector<std::string>& domains, GUri* u) {
  // Only https passes, and any user name, password or user information refuses the URL.
  if (!u || g_strcmp0(g_uri_get_scheme(u), "https") != 0) return false;
  if (g_uri_get_userinfo(u) || g_uri_get_user(u) || g_uri_get_password(u)) return false;
  const char* raw = g_uri_get_host(u);
  if (!raw || !*raw) return false;
  // Names are compared in their ASCII form, so a look-alike in other letters stays foreign.
  gchar* ascii = g_hostname_to_ascii(raw);
  if (!ascii) return false;
  std::string host = lower(ascii);
  g_free(ascii);
  int port = g_uri_get_port(u);
  for (const auto& entry : domains) {
    std::string domain = lower(entry);
    int want = 443;
    // A trailing ":port" in an entry sets the port it demands: "api.example.com:8443" wants 8443,
    // and a plain entry wants 443.
    if (auto colon = domain.rfind(':'); colon != std::string::npos) {
      want = std::atoi(domain.c_str() + colon + 1);
      domain.resize(colon);
    }
    // An entry that is empty, or only a port, matches nothing.
    if (domain.empty()) continue;
    // A URI without a port (-1) counts as the default 443.
    bool port_ok = port == want || (port == -1 && want == 443);
    if (!port_ok) continue;
    if (host == domain) return true;
    // A subdomain must end in "." plus the domain, with more before it: for "example.com",
    // "a.example.com" passes but "badexample.com" does not.
    if (host.size() > domain.size() + 1 &&
        host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.' && host[0] != '.')
      return true;
  }
  return false;
}

std::string scope_error(const std::string& url) {
  return "url not allowed on the configured scope: " + url;
}

Json headers_of(SoupMessageHeaders* h) {
  Json out = Json::array();
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, h);
  const char *name, *value;
  while (soup_message_headers_iter_next(&it, &name, &value)) out.push_back({name, value});
  return out;
}

}  // namespace

bool http_in_scope(const std::vector<std::string>& domains, const std::string& url) {
  // A URL that does not parse gives null, which uri_in_scope refuses.
  GUri* u = g_uri_parse(url.c_str(), kUriFlags, nullptr);
  bool ok = uri_in_scope(domains, u);
  if (u) g_uri_unref(u);
  return ok;
}

struct HttpPlugin::Core {
  // One request's resources. The destructor stops the timer and cancels any work still running,
  // then drops the body and the message, disconnecting the redirect handler first so that its Hop
  // is freed with it.
  struct Req {
    SoupMessage* msg = nullptr;
    GCancellable* cancel = g_cancellable_new();
    GInputStream* body = nullptr;
    guint timer = 0;
    gulong restarted = 0;
    // These flags are set before the cancellable is cancelled, so failure() can tell why the
    // request ended.
    bool timed_out = false, left_scope = false, sent = false;
    ~Req() {
      if (timer) g_source_remove(timer);
      g_cancellable_cancel(cancel);
      if (body) g_object_unref(body);
      if (msg) {
        if (restarted) g_signal_handler_disconnect(msg, restarted);
        g_object_unref(msg);
      }
      g_object_unref(cancel);
    }
  };
  SoupSession* session = nullptr;
  std::vector<std::string> domains;
  std::map<std::uint32_t, std::shared_ptr<Req>> reqs;
  std::uint32_t next = 1;

  // rid must be an unsigned JSON integer; anything else gives null, which callers report as an
  // invalid id.
  std::shared_ptr<Req> find(const Json& args) {
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned())
      return nullptr;
    auto it = reqs.find(args["rid"].get<std::uint32_t>());
    return it == reqs.end() ? nullptr : it->second;
  }
  // The order of precedence is a redirect out of scope, then the timeout, then libsoup's own text.
  // The scope message names the address the message had reached, which is the redirect target.
  std::string failure(const Req& q, GError* err) const {
    if (q.left_scope) {
      gchar* u = g_uri_to_string(soup_message_get_uri(q.msg));
      std::string m = scope_error(u);
      g_free(u);
      return m;
    }
    if (q.timed_out) return "request timed out";
    return err ? err->message : "request failed";
  }
};

HttpPlugin::HttpPlugin(std::vector<std::string> domains)
    : domains_(std::move(domains)), core_(std::make_shared<Core>()) {
  // The domains are copied into Core so that the redirect callback, which only reaches Core, can
  // check them.
  core_->domains = domains_;
  core_->session = soup_session_new();
  apply_tls_settings(core_->session);
}

HttpPlugin::~HttpPlugin() {
  // Clearing the map first runs each remaining Req's destructor before the session is aborted.
  core_->reqs.clear();
  soup_session_abort(core_->session);
  g_object_unref(core_->session);
}

namespace {

using Core = HttpPlugin::Core;

// Only builds the request; nothing is sent until fetch_send is called with the returned id.
void fetch(Core& c, const Json& args, Reply& r) {
  auto text = [&](const char* k) -> std::string {
    return args.contains(k) && args[k].is_string() ? args[k].get<std::string>() : "";
  };
  if (!args.is_object()) return r.reject("invalid args for command fetch: expected an object");
  std::string url = text("url");
  std::string method = text("method");
  // A missing or empty method means GET.
  if (method.empty()) method = "GET";
  GUri* u = g_uri_parse(url.c_str(), kUriFlags, nullptr);
  if (!uri_in_scope(c.domains, u)) {
    if (u) g_uri_unref(u);
    return r.reject(scope_error(url));
  }
  SoupMessage* msg = soup_message_new_from_uri(method.c_str(), u);
  g_uri_unref(u);
  if (!msg) return r.reject("invalid request method " + method);
  // The id is registered only at the end, so a rejection on the headers leaves no entry behind,
  // and q's destructor releases the message.
  auto q = std::make_shared<Core::Req>();
  q->msg = msg;
  SoupMessageHeaders* h = soup_message_get_request_headers(msg);
  if (args.contains("headers") && args["headers"].is_array()) {
    for (const auto& pair : args["headers"]) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return r.reject("invalid args for command fetch: headers are [name, value] pairs");
      soup_message_headers_append(h, pair[0].get<std::string>().c_str(),
                                  pair[1].get<std::string>().c_str());
    }
  }
  // The body arrives as base64 and is sent with the Content-Type given in the headers, or
  // application/octet-stream when none is given.
  if (args.contains("body") && args["body"].is_string()) {
    gsize n = 0;
    guchar* data = g_base64_decode(args["body"].get<std::string>().c_str(), &n);
    GBytes* b = g_bytes_new_take(data, n);
    const char* type = soup_message_headers_get_content_type(h, nullptr);
    soup_message_set_request_body_from_bytes(msg, type ? type : "application/octet-stream", b);
    g_bytes_unref(b);
  }
  // Every redirect hop is checked; one that leaves the scope ends the request.
  struct Hop {
    Core* c;
    Core::Req* q;
  };
  // The Hop points at the Core and the Req without owning them; the destroy notify frees it when
  // the handler is disconnected.
  auto* hop = new Hop{&c, q.get()};
  q->restarted = g_signal_connect_data(
      msg, "restarted", G_CALLBACK(+[](SoupMessage* m, gpointer p) {
        auto* hp = static_cast<Hop*>(p);
        // This runs each time the message restarts for a redirect, so every hop's address is
        // checked again.
        if (!uri_in_scope(hp->c->domains, soup_message_get_uri(m))) {
          hp->q->left_scope = true;
          g_cancellable_cancel(hp->q->cancel);
        }
      }),
      hop, [](gpointer p, GClosure*) { delete static_cast<Hop*>(p); }, G_CONNECT_DEFAULT);
  if (args.contains("timeoutMs") && args["timeoutMs"].is_number() &&
      args["timeoutMs"].get<double>() > 0) {
    // The fraction is truncated and the value capped at 86400000, which keeps the cast to guint in
    // range. The timer starts here rather than at send, so any wait before fetch_send counts
    // against it.
    auto ms = static_cast<guint>(std::min(args["timeoutMs"].get<double>(), 86400000.0));
    q->timer = g_timeout_add(
        ms,
        +[](gpointer p) -> gboolean {
          auto* q = static_cast<Core::Req*>(p);
          // Zeroed so that the Req's destructor does not remove a source that has already ended.
          q->timer = 0;
          q->timed_out = true;
          g_cancellable_cancel(q->cancel);
          return G_SOURCE_REMOVE;
        },
        q.get());
  }
  std::uint32_t rid = c.next++;
  c.reqs[rid] = q;
  r.resolve(Json{{"rid", rid}});
}

// The context of one asynchronous step. The weak core lets a late callback see that the plugin is
// gone, and the strong q keeps the request alive until the callback runs.
struct Pending {
  std::weak_ptr<Core> core;
  std::shared_ptr<Core::Req> q;
  Reply reply;
  GOutputStream* sink = nullptr;
};

void send(const std::shared_ptr<Core>& c, const Json& args, Reply& r) {
  auto q = c->find(args);
  if (!q) return r.reject("resource id is invalid");
  if (q->sent) return r.reject("the request was sent already");
  // Marked before starting, so a second fetch_send is refused even while the first is in flight.
  q->sent = true;
  auto* p = new Pending{c, q, r};
  soup_session_send_async(
      c->session, q->msg, G_PRIORITY_DEFAULT, q->cancel,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* err = nullptr;
        GInputStream* in = soup_session_send_finish(SOUP_SESSION(src), res, &err);
        auto c = p->core.lock();
        if (!in) {
          // Without Core only libsoup's text is used. A failed send leaves the id registered until
          // fetch_cancel removes it.
          p->reply.reject(c ? c->failure(*p->q, err) : std::string(err ? err->message : "failed"));
          if (err) g_error_free(err);
          return;
        }
        // The response stream is kept for fetch_read_body; the page gets status, headers and the
        // final URL after redirects now.
        p->q->body = in;
        SoupMessage* m = p->q->msg;
        gchar* url = g_uri_to_string(soup_message_get_uri(m));
        const char* reason = soup_message_get_reason_phrase(m);
        p->reply.resolve(Json{{"status", soup_message_get_status(m)},
                              {"statusText", reason ? reason : ""},
                              {"url", url},
                              {"headers", headers_of(soup_message_get_response_headers(m))}});
        g_free(url);
      },
      p);
}

void read_body(const std::shared_ptr<Core>& c, const Json& args, Reply& r) {
  auto q = c->find(args);
  if (!q) return r.reject("resource id is invalid");
  if (!q->body) return r.reject("the response has not arrived");
  auto* p = new Pending{c, q, r, g_memory_output_stream_new_resizable()};
  GInputStream* in = q->body;
  // The stream is taken out of the Req, so a second read for the same id is told that the response
  // has not arrived.
  q->body = nullptr;
  g_output_stream_splice_async(
      p->sink, in,
      static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                            G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
      G_PRIORITY_DEFAULT, q->cancel,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* err = nullptr;
        gssize n = g_output_stream_splice_finish(G_OUTPUT_STREAM(src), res, &err);
        auto c = p->core.lock();
        if (n < 0) {
          p->reply.reject(c ? c->failure(*p->q, err) : std::string("failed"));
          if (err) g_error_free(err);
        } else {
          auto* mem = G_MEMORY_OUTPUT_STREAM(p->sink);
          gsize size = g_memory_output_stream_get_data_size(mem);
          // The limit is checked only after the whole body has been buffered in memory.
          if (size > HttpPlugin::kMaxBody) {
            p->reply.reject("the response body is too large");
          } else {
            gchar* b64 = g_base64_encode(
                static_cast<const guchar*>(g_memory_output_stream_get_data(mem)), size);
            p->reply.resolve(Json{{"body", b64}});
            g_free(b64);
          }
        }
        // The body is read once; the request is done with.
        if (c) {
          // Pending carries no id, so the entry is found by comparing request pointers.
          for (auto it = c->reqs.begin(); it != c->reqs.end(); ++it) {
            if (it->second == p->q) {
              c->reqs.erase(it);
              break;
            }
          }
        }
        g_object_unref(p->sink);
      },
      p);
  g_object_unref(in);
}

}  // namespace

// Unknown commands return false, leaving them to whoever asks next.
bool HttpPlugin::command(App&, Window&, const std::string& cmd, const Json& args, Reply& r) {
  if (cmd == "fetch") {
    fetch(*core_, args, r);
  } else if (cmd == "fetch_send") {
    send(core_, args, r);
  } else if (cmd == "fetch_read_body") {
    read_body(core_, args, r);
  } else if (cmd == "fetch_cancel" || cmd == "fetch_cancel_body") {
    // An unknown id still resolves null, so cancelling twice does no harm.
    if (auto q = core_->find(args)) {
      g_cancellable_cancel(q->cancel);
      // Erasing drops the map's hold on the Req; a callback still pending keeps the Req and
      // answers its page with the cancellation error.
      core_->reqs.erase(args["rid"].get<std::uint32_t>());
    }
    r.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace orv::fw
