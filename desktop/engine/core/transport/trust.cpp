#include "core/transport/trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/task.h"

namespace orv::core {

namespace {

using Clock = std::chrono::steady_clock;
// How old a store may get before a handshake that uses it has the files looked at again.
constexpr auto kRecheck = std::chrono::minutes(1);

std::atomic<int> g_loads{0};

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

using Places = std::pair<std::string, std::string>;  // the bundle file, the folders

Places CurrentPlaces() {
  return {EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
          EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
}

// What a root file is on disk: a file replaced, rewritten, truncated or removed reads
// differently here.
struct FileMark {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;  // -1: missing or not a regular file
  int64_t mtime_ns = 0;
  bool operator==(const FileMark& o) const {
    return std::tie(path, dev, ino, size, mtime_ns) ==
           std::tie(o.path, o.dev, o.ino, o.size, o.mtime_ns);
  }
};

FileMark Mark(const std::string& path) {
  FileMark m;
  m.path = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    m.size = st.st_size;
    m.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
  return m;
}

// The bundle and every file of the folders, in the order they are loaded (folder entries by
// name, so two looks at unchanged folders compare equal).
std::vector<FileMark> Survey(const Places& p) {
  std::vector<FileMark> out{Mark(p.first)};
  std::string_view rest = p.second;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    std::set<std::string> names;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    ::closedir(d);
    for (const std::string& n : names) {
      FileMark m = Mark(dir + "/" + n);
      if (m.size >= 0) out.push_back(std::move(m));
    }
  }
  return out;
}

// The certificates of a PEM file as their base64 text, blanks left out; none for a file that
// is not PEM (it is then read as it is).
std::vector<std::string> PemBlocks(const std::string& path) {
  std::vector<std::string> out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return out;
  std::string text;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  size_t at = 0;
  while ((at = text.find(kBegin, at)) != std::string::npos) {
    size_t end = text.find(kEnd, at);
    if (end == std::string::npos) break;
    std::string body;
    for (size_t i = at + kBegin.size(); i < end; ++i)
      if (!std::isspace(static_cast<unsigned char>(text[i]))) body += text[i];
    out.push_back(std::move(body));
    at = end + kEnd.size();
  }
  return out;
}

// Every certificate in the surveyed files, read now: a store that looks its folders up lazily
// fills its cache during handshakes, from whichever loop verifies first. A file is known by
// its device and inode (a roots folder links every file under two names).
std::shared_ptr<X509_STORE> Load(const std::vector<FileMark>& files) {
  std::shared_ptr<X509_STORE> s(X509_STORE_new(), X509_STORE_free);
  if (!s) return nullptr;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::set<std::string> known;  // certificates already read, as their text
  bool any = false;
  // The bundle first, then the folders' files largest first: a folder's own copy of a bundle
  // is read before the files that each hold one of its certificates, which are then skipped.
  std::vector<FileMark> order = files;
  if (order.size() > 1)
    std::stable_sort(order.begin() + 1, order.end(),
                     [](const FileMark& a, const FileMark& b) { return a.size > b.size; });
  for (const FileMark& f : order) {
    if (f.size < 0 || !seen.insert({f.dev, f.ino}).second) continue;
    // A roots folder holds the bundle's certificates once more, one a file: their text is
    // compared, which costs far less than parsing them again.
    std::vector<std::string> certs = PemBlocks(f.path);
    if (!certs.empty() && std::all_of(certs.begin(), certs.end(),
                                      [&](const std::string& c) { return known.count(c); }))
      continue;
    known.insert(certs.begin(), certs.end());
    any = X509_STORE_load_file(s.get(), f.path.c_str()) == 1 || any;
    ERR_clear_error();  // a file in a roots folder that holds no certificate is skipped
  }
  // libcrypto works out a certificate's extensions (key ids, purposes) on first use and caches
  // them in it; done here, before any loop verifies, the certificates are only read after.
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(s.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objs); ++i)
    if (X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i)))
      X509_check_purpose(x, -1, 0);
  ++g_loads;
  return any ? s : nullptr;
}

struct Entry {
  std::shared_ptr<X509_STORE> store;  // nullptr: the files held no root
  std::vector<FileMark> files;
  Clock::time_point checked;
  bool checking = false;  // a look on a helper thread is under way
};

struct Stores {
  std::mutex mu;       // guards by_places; held only to read or swap an entry
  std::mutex load_mu;  // one look at the files at a time, without holding mu
  std::map<Places, Entry> by_places;
};
Stores& TheStores() {
  static Stores* s = new Stores;
  return *s;
}

std::string NoRoots(const Places& p) {
  return "no certificate in " + p.first + " or in the folders " + p.second;
}

// Looks at the files of p and builds the store again when they changed (or the first time).
std::shared_ptr<X509_STORE> Check(const Places& p, std::string* err) {
  Stores& st = TheStores();
  std::lock_guard<std::mutex> load(st.load_mu);
  std::vector<FileMark> files = Survey(p);
  std::shared_ptr<X509_STORE> store;
  bool known = false;
  {
    std::lock_guard<std::mutex> l(st.mu);
    auto it = st.by_places.find(p);
    if (it != st.by_places.end() && it->second.files == files) {
      known = true;
      store = it->second.store;
      it->second.checked = Clock::now();
      it->second.checking = false;
    }
  }
  if (!known) {
    // Surveyed first and read after: a file that changes in between is read again next time.
    store = Load(files);
    std::lock_guard<std::mutex> l(st.mu);
    Entry& e = st.by_places[p];
    e.store = store;
    e.files = std::move(files);
    e.checked = Clock::now();
    e.checking = false;
  }
  if (!store && err) *err = NoRoots(p);
  return store;
}

}  // namespace

std::shared_ptr<X509_STORE> SharedTrustStore(std::string* err) {
  Places p = CurrentPlaces();
  Stores& st = TheStores();
  {
    std::lock_guard<std::mutex> l(st.mu);
    auto it = st.by_places.find(p);
    if (it != st.by_places.end()) {
      Entry& e = it->second;
      if (!e.checking && Clock::now() - e.checked >= kRecheck) {
        e.checking = true;
        // The files are looked at on a helper thread; this handshake uses what is there.
        if (!Go([p] { Check(p, nullptr); })) e.checking = false;
      }
      if (!e.store && err) *err = NoRoots(p);
      return e.store;
    }
  }
  return Check(p, err);
}

bool RefreshTrustStore(std::string* err) { return Check(CurrentPlaces(), err) != nullptr; }

int TrustStoreLoads() { return g_loads.load(); }

}  // namespace orv::core
