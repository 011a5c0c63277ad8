#include "core/transport/trust.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "core/testing/testing.h"

namespace orv::core {
namespace {

using namespace testing;

// Points OpenSSL's default places at a bundle and a folder of the test's own for its life.
class Places {
 public:
  Places(const std::string& file, const std::string& dir) {
    Save("SSL_CERT_FILE", &file_);
    Save("SSL_CERT_DIR", &dir_);
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  }
  ~Places() {
    Put("SSL_CERT_FILE", file_);
    Put("SSL_CERT_DIR", dir_);
  }

 private:
  static void Save(const char* name, std::optional<std::string>* out) {
    if (const char* v = std::getenv(name)) *out = v;
  }
  static void Put(const char* name, const std::optional<std::string>& v) {
    if (v)
      ::setenv(name, v->c_str(), 1);
    else
      ::unsetenv(name);
  }
  std::optional<std::string> file_, dir_;
};

// Whether the store holds the certificate of the PEM file at path.
bool Holds(const std::shared_ptr<X509_STORE>& s, const std::string& path) {
  if (!s) return false;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  X509* want = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!want) return false;
  bool found = false;
  STACK_OF(X509_OBJECT)* objs = X509_STORE_get0_objects(s.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objs) && !found; ++i) {
    X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objs, i));
    found = x && X509_cmp(x, want) == 0;
  }
  X509_free(want);
  return found;
}

// Roots that change while the process runs (a package update at boot, an administrator): the
// shared store is built again from the files as they are now, and only when they changed.
TEST(TrustStore, FollowsTheRootFilesAsTheyChange) {
  TempDir a, b, places;
  ASSERT_TRUE(MakeTestCa(a.path()));
  ASSERT_TRUE(MakeTestCa(b.path()));
  const std::string ca_a = a.path() + "/ca.pem", ca_b = b.path() + "/ca.pem";
  const std::string bundle = places.path() + "/roots.pem", folder = places.path() + "/certs";
  std::filesystem::create_directory(folder);
  Places use(bundle, folder);
  std::string err;

  // Missing: no store, and the places are named.
  EXPECT_EQ(SharedTrustStore(&err), nullptr);
  EXPECT_NE(err.find(bundle), std::string::npos) << err;

  // Half written: nothing usable yet; made whole: the root is there.
  std::string pem = ReadFile(ca_a);
  WriteFile(bundle, pem.substr(0, pem.size() / 2));
  EXPECT_FALSE(RefreshTrustStore(&err));
  EXPECT_EQ(SharedTrustStore(&err), nullptr);
  WriteFile(bundle, pem);
  ASSERT_TRUE(RefreshTrustStore(&err)) << err;
  std::shared_ptr<X509_STORE> whole = SharedTrustStore(&err);
  EXPECT_TRUE(Holds(whole, ca_a));

  // Unchanged files: the same store, nothing read again.
  int loads = TrustStoreLoads();
  ASSERT_TRUE(RefreshTrustStore(&err));
  EXPECT_EQ(SharedTrustStore(&err), whole);
  EXPECT_EQ(TrustStoreLoads(), loads);

  // Swapped for another root (a new file renamed over the old one): only the new one is
  // trusted.
  WriteFile(bundle + ".new", ReadFile(ca_b));
  ASSERT_EQ(std::rename((bundle + ".new").c_str(), bundle.c_str()), 0);
  ASSERT_TRUE(RefreshTrustStore(&err)) << err;
  std::shared_ptr<X509_STORE> swapped = SharedTrustStore(&err);
  EXPECT_NE(swapped, whole);
  EXPECT_TRUE(Holds(swapped, ca_b));
  EXPECT_FALSE(Holds(swapped, ca_a));

  // A root added to the folder is read; removed again, it is gone.
  WriteFile(folder + "/extra.pem", pem);
  ASSERT_TRUE(RefreshTrustStore(&err));
  EXPECT_TRUE(Holds(SharedTrustStore(&err), ca_a));
  ASSERT_EQ(std::remove((folder + "/extra.pem").c_str()), 0);
  ASSERT_TRUE(RefreshTrustStore(&err));
  EXPECT_FALSE(Holds(SharedTrustStore(&err), ca_a));

  // Removed: nothing is trusted any more.
  ASSERT_EQ(std::remove(bundle.c_str()), 0);
  EXPECT_FALSE(RefreshTrustStore(&err));
  EXPECT_EQ(SharedTrustStore(&err), nullptr);
}

}  // namespace
}  // namespace orv::core
