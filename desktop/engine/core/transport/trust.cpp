#include "core/transport/trust.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace orv::core {

namespace {

std::atomic<int> g_loads{0};

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// A file is known by its device and inode (a roots folder links every file under two names):
// one stat each, where resolving the real path cost a readlink per part of it.
bool LoadFile(X509_STORE* s, const std::string& path, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!seen.insert({st.st_dev, st.st_ino}).second) return false;
  bool ok = X509_STORE_load_file(s, path.c_str()) == 1;
  ERR_clear_error();  // a file in a roots folder that holds no certificate is skipped
  return ok;
}

// Every certificate in the file and in each file of the folders, read now: a store that looks
// its folders up lazily fills its cache during handshakes, from whichever loop verifies first.
std::shared_ptr<X509_STORE> Load(const std::string& file, const std::string& dirs) {
  std::shared_ptr<X509_STORE> s(X509_STORE_new(), X509_STORE_free);
  if (!s) return nullptr;
  std::set<std::pair<dev_t, ino_t>> seen;
  bool any = LoadFile(s.get(), file, seen);
  std::string_view rest = dirs;
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      any = LoadFile(s.get(), dir + "/" + e->d_name, seen) || any;
    }
    ::closedir(d);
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

}  // namespace

std::shared_ptr<X509_STORE> SharedTrustStore(std::string* err) {
  static std::mutex mu;
  static std::map<std::pair<std::string, std::string>, std::shared_ptr<X509_STORE>> stores;
  std::pair<std::string, std::string> key{
      EnvOr(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
      EnvOr(X509_get_default_cert_dir_env(), X509_get_default_cert_dir())};
  std::lock_guard<std::mutex> l(mu);
  auto it = stores.find(key);
  if (it != stores.end()) return it->second;
  auto s = Load(key.first, key.second);
  // Nothing kept when nothing was found: roots installed later are read on the next ask.
  if (!s) {
    if (err) *err = "no certificate in " + key.first + " or in the folders " + key.second;
    return nullptr;
  }
  stores.emplace(key, s);
  return s;
}

int TrustStoreLoads() { return g_loads.load(); }

}  // namespace orv::core
