/*
 * Fetches an update feed over HTTPS, downloads the announced package in chunks under a size limit,
 * checks its minisign signature and signed version, and installs it. Updater is held by
 * shared_ptr. check and download each keep a shared_from_this reference in their heap context
 * until their callback finishes, so the session outlives pending requests. The expected order is
 * build, then check, then download with the Update that check returned, then install with the
 * bytes that download delivered. install either swaps the running AppImage for the package with a
 * rename or hands copies to a privileged install command.
 */
#include "framework/updater.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "framework/tls.h"

namespace orv::fw {

namespace {

// Whitespace is stripped first; empty input or any character outside the base64 alphabet gives
// nullopt instead of a decode.
std::optional<std::string> unbase64(const std::string& text) {
  std::string t;
  for (char c : text)
    if (!g_ascii_isspace(c)) t += c;
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (!(g_ascii_isalnum(c) || c == '+' || c == '/' || c == '=')) return std::nullopt;
  gsize n = 0;
  guchar* d = g_base64_decode(t.c_str(), &n);
  std::string out(reinterpret_cast<char*>(d), n);
  g_free(d);
  return out;
}

// Lines split on newline lose a trailing carriage return, and empty lines are dropped, so the
// signature-file indices below count only non-empty lines.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

struct Version {
  long major = 0, minor = 0, patch = 0;
  std::string pre;
};

std::optional<Version> parse_version(std::string s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  if (auto plus = s.find('+'); plus != std::string::npos) s.resize(plus);
  Version v;
  if (auto dash = s.find('-'); dash != std::string::npos) {
    v.pre = s.substr(dash + 1);
    s.resize(dash);
  }
  long* parts[] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = s.find('.', pos);
    std::string p = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    *parts[i] = std::stol(p);
    if (i < 2) {
      if (end == std::string::npos) return std::nullopt;
      pos = end + 1;
    } else if (end != std::string::npos) {
      return std::nullopt;
    }
  }
  return v;
}

SoupSession* session_of(void* p) { return static_cast<SoupSession*>(p); }

std::string status_text(SoupMessage* m) {
  guint st = soup_message_get_status(m);
  const char* reason = soup_status_get_phrase(st);
  return "`Download request failed with status: " + std::to_string(st) + " " +
         (reason ? reason : "") + "`";
}

}  // namespace

// Numbers decide first; then a release beats a pre-release with the same numbers, and two
// pre-releases compare as plain strings. Example: "1.4.0" against "1.4.0-rc2" gives true, and
// "1.3.9" against "1.4.0" gives false. Either side failing to parse gives nullopt.
std::optional<bool> version_newer(const std::string& a, const std::string& b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  if (x->major != y->major) return x->major > y->major;
  if (x->minor != y->minor) return x->minor > y->minor;
  if (x->patch != y->patch) return x->patch > y->patch;
  if (x->pre == y->pre) return false;
  if (x->pre.empty()) return true;  // a release is newer than its pre-releases
  if (y->pre.empty()) return false;
  return x->pre > y->pre;
}

// Returns what follows the first whitespace-separated word that starts with "version:", so
// "version:2.0.1" gives "2.0.1"; with no such word it returns an empty string.
std::string signed_version(const std::string& trusted_comment) {
  std::istringstream in(trusted_comment);
  std::string word;
  while (in >> word)
    if (word.rfind("version:", 0) == 0) return word.substr(8);
  return {};
}

// Two checks must hold: the signature over the data (or over its hash in the "ED" form), then the
// global signature over the signature bytes plus the trusted comment. trusted_comment is written
// only when both hold.
Status verify_minisign(const std::string& pubkey_b64, const std::string& signature_b64,
                       const std::string& data, std::string* trusted_comment) {
  // sodium_init may be called repeatedly; only a negative result is a failure.
  if (sodium_init() < 0) return Status::Fail("the signature library does not start");
  auto key_file = unbase64(pubkey_b64);
  if (!key_file) return Status::Fail("the update public key is not valid base64");
  auto key_lines = lines_of(*key_file);
  std::optional<std::string> key;
  // Every line that isn't an untrusted comment overwrites key, so the last such line is the one
  // checked.
  for (const auto& l : key_lines)
    if (l.rfind("untrusted comment:", 0) != 0) key = unbase64(l);
  // A minisign key is two algorithm bytes and an eight-byte key id, followed by the public key
  // from offset 10.
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0)
    return Status::Fail("the update public key is not a minisign key");
  auto sig_file = unbase64(signature_b64);
  if (!sig_file) return Status::Fail("the signature is not valid base64");
  auto sl = lines_of(*sig_file);
  // The non-empty lines must be, in this order: an untrusted comment, the signature, the trusted
  // comment and the global signature.
  if (sl.size() < 4 || sl[0].rfind("untrusted comment:", 0) != 0 ||
      sl[2].rfind("trusted comment: ", 0) != 0)
    return Status::Fail("the signature is not a minisign signature");
  auto sig = unbase64(sl[1]);
  auto global = unbase64(sl[3]);
  // The signature line holds two algorithm bytes, the key id and, from offset 10, the signature;
  // the global signature line holds a signature alone.
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return Status::Fail("the signature is not a minisign signature");
  std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return Status::Fail("the signature's algorithm is not supported");
  // Bytes 2 to 9 are the key id in both the signature and the key, so a mismatch means a different
  // key signed.
  if (sig->compare(2, 8, *key, 2, 8) != 0)
    return Status::Fail("the package was signed with another key than the configured one");
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  std::string message = data;
  // In the "ED" form, the data is hashed with crypto_generichash at its largest output size, and
  // that hash is what was signed.
  if (alg == "ED") {
    unsigned char h[crypto_generichash_BYTES_MAX];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    message.assign(reinterpret_cast<char*>(h), sizeof h);
  }
  if (crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), pk) != 0)
    return Status::Fail("the package's signature does not match its content");
  // The global signature covers the signature bytes followed by the trusted comment text after its
  // 17-character "trusted comment: " prefix, so the comment cannot change without the key.
  std::string signed_comment = sig->substr(10, 64) + sl[2].substr(17);
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk) != 0)
    return Status::Fail("the signature's trusted comment does not match");
  if (trusted_comment) *trusted_comment = sl[2].substr(17);
  return Status::Ok();
}

Result<std::shared_ptr<Updater>> Updater::build(const UpdaterConfig& c) {
  using R = Result<std::shared_ptr<Updater>>;
  if (c.endpoints.empty()) return R::Fail("no update endpoint is configured");
  if (c.pubkey.empty()) return R::Fail(kUpdatesNotConfigured);
  for (const auto& e : c.endpoints)
    if (e.rfind("https://", 0) != 0) return R::Fail("the update endpoint must be HTTPS: " + e);
  std::shared_ptr<Updater> u(new Updater());
  u->cfg_ = c;
  // Requests time out after 60 seconds, and the running version goes into the user agent.
  SoupSession* s = soup_session_new_with_options(
      "timeout", 60u, "user-agent", ("orvantide-vpn/" + c.current_version).c_str(), nullptr);
  apply_tls_settings(s);
  u->session_ = s;
  return R(u);
}

Updater::~Updater() {
  if (session_) {
    // Pending requests are aborted before the session's reference is released.
    soup_session_abort(session_of(session_));
    g_object_unref(session_of(session_));
  }
}

// Status 204 means no update, and any other status outside 200 to 299 is a failure. A feed version
// equal to or older than the running one also gives an empty optional. Example: running "1.4.0"
// with feed "1.4.1" goes on to platforms[target], which must carry string url and signature
// members; notes is optional.
Result<std::optional<Update>> Updater::parse_feed(unsigned status, const std::string& body) const {
  using R = Result<std::optional<Update>>;
  if (status == 204) return std::optional<Update>();
  if (status < 200 || status > 299)
    return R::Fail("the update feed answered with status " + std::to_string(status));
  // Parsed without exceptions; text() accepts only a string member of an object, so any other body
  // fails at the version check.
  Json j = Json::parse(body, nullptr, false);
  auto text = [](const Json& o, const char* k) -> std::optional<std::string> {
    if (o.is_object() && o.contains(k) && o[k].is_string()) return o[k].get<std::string>();
    return std::nullopt;
  };
  auto version = text(j, "version");
  if (!version) return R::Fail("Could not fetch a valid release JSON from the remote");
  auto newer = version_newer(*version, cfg_.current_version);
  if (!newer)
    return R::Fail("the update feed's version " + *version + " is not a semantic version");
  if (!*newer) return std::optional<Update>();
  const Json* target = nullptr;
  if (j.contains("platforms") && j["platforms"].is_object() && j["platforms"].contains(cfg_.target))
    target = &j["platforms"][cfg_.target];
  auto url = target ? text(*target, "url") : std::nullopt;
  auto sig = target ? text(*target, "signature") : std::nullopt;
  if (!url || !sig)
    return R::Fail("the update feed has no package for the platform " + cfg_.target);
  return std::optional<Update>(Update{*version, text(j, "notes"), *url, *sig});
}

// An invalid URL calls done at once, before check returns; otherwise done runs later from the
// session's callback.
void Updater::check(std::function<void(Result<std::optional<Update>>)> done) {
  using R = Result<std::optional<Update>>;
  SoupMessage* m = soup_message_new("GET", cfg_.endpoints[0].c_str());
  if (!m) return done(R::Fail("the update endpoint is not a URL"));
  soup_message_headers_replace(soup_message_get_request_headers(m), "Accept", "application/json");
  struct Ctx {
    std::shared_ptr<Updater> self;
    std::function<void(R)> done;
    SoupMessage* m;
  };
  // Ctx keeps the Updater alive until the response arrives; the unique_ptr in the callback frees
  // it.
  auto* ctx = new Ctx{shared_from_this(), std::move(done), m};
  soup_session_send_and_read_async(
      session_of(session_), m, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Ctx> c(static_cast<Ctx*>(p));
        GError* err = nullptr;
        GBytes* b = soup_session_send_and_read_finish(SOUP_SESSION(src), res, &err);
        // The status is read before the message's reference is dropped.
        guint st = soup_message_get_status(c->m);
        g_object_unref(c->m);
        if (!b) {
          std::string msg = err ? err->message : "the update feed cannot be read";
          if (err) g_error_free(err);
          return c->done(R::Fail(msg));
        }
        gsize n = 0;
        const char* d = static_cast<const char*>(g_bytes_get_data(b, &n));
        std::string body(d ? d : "", n);
        g_bytes_unref(b);
        c->done(c->self->parse_feed(st, body));
      },
      ctx);
}

namespace {

// The state of one download in flight. Ownership passes from callback to callback through release
// and a fresh unique_ptr, and the destructor releases the message and the stream.
struct Download {
  std::shared_ptr<Updater> self;
  Update update;
  Updater::Progress progress;
  std::function<void(Result<std::string>)> done;
  SoupMessage* m = nullptr;
  GInputStream* in = nullptr;
  std::optional<std::uint64_t> total;
  std::string data;
  ~Download() {
    if (in) g_object_unref(in);
    if (m) g_object_unref(m);
  }
};

void read_more(std::unique_ptr<Download> d);

std::string too_large(const UpdaterConfig& c) {
  return "the package is larger than the limit of " + std::to_string(c.max_package_bytes) +
         " bytes";
}

// The signature holds for the key, and what it signed is the version the feed announced and
// newer than the running one, so an older signed release cannot be replayed as an update.
Status check_package(const UpdaterConfig& c, const Update& u, const std::string& data) {
  std::string comment;
  if (Status st = verify_minisign(c.pubkey, u.signature, data, &comment); !st.ok()) return st;
  std::string v = signed_version(comment);
  if (v.empty()) return Status::Fail("the signature names no version");
  if (v != u.version)
    return Status::Fail("the signed version " + v + " is not the announced version " + u.version);
  // value_or(false) treats a signed version that fails to parse as not newer.
  if (!version_newer(v, c.current_version).value_or(false))
    return Status::Fail("the signed version " + v + " is not newer than the running version " +
                        c.current_version);
  return Status::Ok();
}

void on_chunk(GObject* src, GAsyncResult* res, gpointer p) {
  // Every exit either passes the Download on through read_more or resets it before calling done,
  // so the stream and message are released before the caller's code runs.
  std::unique_ptr<Download> d(static_cast<Download*>(p));
  GError* err = nullptr;
  GBytes* b = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, &err);
  if (!b) {
    std::string msg = err ? err->message : "the download failed";
    if (err) g_error_free(err);
    auto done = std::move(d->done);
    d.reset();
    return done(Result<std::string>::Fail(msg));
  }
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(b, &n));
  // A zero-length read marks the end of the stream; only then is the whole package verified.
  if (n == 0) {
    g_bytes_unref(b);
    Status st = check_package(d->self->config(), d->update, d->data);
    auto done = std::move(d->done);
    std::string bytes = std::move(d->data);
    d.reset();
    if (!st.ok()) return done(Result<std::string>::Fail(st.message()));
    return done(std::move(bytes));
  }
  // The limit is checked before appending. Example: with a limit of 100 bytes, 90 already held and
  // a 20-byte chunk, 110 exceeds it and the download stops.
  if (d->data.size() + n > d->self->config().max_package_bytes) {
    g_bytes_unref(b);
    auto done = std::move(d->done);
    std::string msg = too_large(d->self->config());
    d.reset();
    return done(Result<std::string>::Fail(msg));
  }
  d->data.append(data, n);
  g_bytes_unref(b);
  // progress receives this chunk's size, not the running sum, together with the total when one is
  // known.
  if (d->progress) d->progress(n, d->total);
  read_more(std::move(d));
}

void read_more(std::unique_ptr<Download> d) {
  GInputStream* in = d->in;
  // Asks for up to 64 KiB per read and hands the Download to on_chunk.
  g_input_stream_read_bytes_async(in, 64 * 1024, G_PRIORITY_DEFAULT, nullptr, &on_chunk,
                                  d.release());
}

}  // namespace

// Sends the request, checks the status and any declared size, then reads the body chunk by chunk;
// done receives the verified package bytes or a failure text.
void Updater::download(const Update& u, Progress progress,
                       std::function<void(Result<std::string>)> done) {
  SoupMessage* m = soup_message_new("GET", u.url.c_str());
  if (!m) return done(Result<std::string>::Fail("the package URL is not valid: " + u.url));
  soup_message_headers_replace(soup_message_get_request_headers(m), "Accept",
                               "application/octet-stream");
  auto* d = new Download();
  d->self = shared_from_this();
  d->update = u;
  d->progress = std::move(progress);
  d->done = std::move(done);
  d->m = m;
  soup_session_send_async(
      session_of(session_), m, G_PRIORITY_DEFAULT, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Download> d(static_cast<Download*>(p));
        GError* err = nullptr;
        d->in = soup_session_send_finish(SOUP_SESSION(src), res, &err);
        if (!d->in) {
          std::string msg = err ? err->message : "the download failed";
          if (err) g_error_free(err);
          auto done = std::move(d->done);
          d.reset();
          return done(Result<std::string>::Fail(msg));
        }
        guint st = soup_message_get_status(d->m);
        if (st < 200 || st > 299) {
          auto done = std::move(d->done);
          std::string msg = status_text(d->m);
          d.reset();
          return done(Result<std::string>::Fail(msg));
        }
        SoupMessageHeaders* h = soup_message_get_response_headers(d->m);
        // total is set only for a Content-Length response; a body without one has no total and is
        // limited only while reading.
        if (soup_message_headers_get_encoding(h) == SOUP_ENCODING_CONTENT_LENGTH)
          d->total = static_cast<std::uint64_t>(soup_message_headers_get_content_length(h));
        // A declared size above the limit fails before any of the body is read.
        if (d->total && *d->total > d->self->config().max_package_bytes) {
          auto done = std::move(d->done);
          std::string msg = too_large(d->self->config());
          d.reset();
          return done(Result<std::string>::Fail(msg));
        }
        read_more(std::move(d));
      },
      d);
}

namespace {

// Loops over partial writes and retries after EINTR, then calls fsync so the data is on disk
// before the file is renamed or handed on.
Status write_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Fail(g_strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return Status::Fail(g_strerror(errno));
  return Status::Ok();
}

}  // namespace

// With APPIMAGE set, the package replaces that file. Otherwise the package and its signature go
// into a fresh folder, and the privileged_install command is run on them with the version.
Status Updater::install(const std::string& package, const Update& u) {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage && *appimage) {
    // Beside the running file, so the rename stays on one file system and is atomic.
    gchar* dir = g_path_get_dirname(appimage);
    std::string tmpl = std::string(dir) + "/.orvantide-vpn-update-XXXXXX";
    g_free(dir);
    // g_mkstemp_full replaces the XXXXXX in place, so tmpl then holds the real path used by rename
    // and unlink.
    int fd = g_mkstemp_full(tmpl.data(), O_WRONLY | O_CLOEXEC, 0755);
    if (fd < 0)
      return Status::Fail("cannot write the update beside " + std::string(appimage) + ": " +
                          g_strerror(errno));
    Status st = write_all(fd, package);
    // fchmod sets exactly 0755, since the creation mode passes through the umask.
    if (st.ok() && fchmod(fd, 0755) != 0) st = Status::Fail(g_strerror(errno));
    close(fd);
    if (st.ok() && rename(tmpl.c_str(), appimage) != 0) st = Status::Fail(g_strerror(errno));
    // On any failure the temporary file is removed, and the running file is left as it was.
    if (!st.ok()) unlink(tmpl.c_str());
    return st;
  }
  // The engine's install step copies the package where only root can write and checks the
  // signature there itself; this copy in a private folder is only how it gets there.
  if (cfg_.privileged_install.empty())
    return Status::Fail("the engine that installs updates was not found");
  std::string tmpl = std::string(g_get_tmp_dir()) + "/orvantide-vpn-update-XXXXXX";
  // The folder is created with mode 0700, and each file is then created with O_EXCL and mode 0600.
  if (!g_mkdtemp_full(tmpl.data(), 0700))
    return Status::Fail(std::string("cannot write the update: ") + g_strerror(errno));
  std::string deb = tmpl + "/package.deb", sig = tmpl + "/package.minisig";
  Status st = Status::Ok();
  // The signature is written as the decoded minisign text, beside the .deb.
  for (const auto& [path, data] : {std::pair<std::string, std::string>{deb, package},
                                   {sig, unbase64(u.signature).value_or("")}}) {
    int fd = g_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      st = Status::Fail(std::string("cannot write the update: ") + g_strerror(errno));
      break;
    }
    st = write_all(fd, data);
    close(fd);
    if (!st.ok()) break;
  }
  if (st.ok()) {
    // The arguments are the configured command and its options, then the .deb path, the signature
    // path and the announced version; G_SPAWN_SEARCH_PATH lets the command be a bare name.
    std::vector<const gchar*> argv;
    for (const auto& a : cfg_.privileged_install) argv.push_back(a.c_str());
    argv.push_back(deb.c_str());
    argv.push_back(sig.c_str());
    argv.push_back(u.version.c_str());
    argv.push_back(nullptr);
    gchar *out = nullptr, *errout = nullptr;
    gint status = 0;
    GError* err = nullptr;
    // g_spawn_sync blocks the main loop until the command exits.
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv.data()), nullptr, G_SPAWN_SEARCH_PATH,
                      nullptr, nullptr, &out, &errout, &status, &err)) {
      st = Status::Fail(err->message);
      g_error_free(err);
    } else if (!g_spawn_check_wait_status(status, nullptr)) {
      std::string detail = errout && *errout ? errout : (out ? out : "");
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
      st = Status::Fail("the update was not installed: " + detail);
    }
    g_free(out);
    g_free(errout);
  }
  // The files and folder are removed whatever the outcome, including after a write failure.
  unlink(deb.c_str());
  unlink(sig.c_str());
  rmdir(tmpl.c_str());
  return st;
}

}  // namespace orv::fw
