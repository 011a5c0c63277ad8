// The device identity against temporary folders and machine-id files of the test's own.
#include "src/identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace orv::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv-identity.XXXXXX";
    root_ = mkdtemp(tmpl);
    data_ = root_ + "/data/com.orvantide.vpn";
    dbus_id_ = root_ + "/dbus-machine-id";
    etc_id_ = root_ + "/etc-machine-id";
  }
  void TearDown() override { fs::remove_all(root_); }

  DeviceIdentity make() {
    IdentityOptions o;
    o.machine_id_paths = {dbus_id_, etc_id_};
    o.data_dir = [d = data_] { return d; };
    o.version = "0.1.2";
    return DeviceIdentity(o);
  }
  static void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
  Json identity() {
    auto id = make();
    auto r = id.get_identity();
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r.value() : Json();
  }

  std::string root_, data_, dbus_id_, etc_id_;
};

const std::regex kHex64("^[0-9a-f]{64}$");

TEST_F(IdentityTest, MachineIdSources) {
  struct Case {
    const char* name;
    std::optional<std::string> dbus, etc;
    std::optional<std::string> source;  // nullopt: the stored device-id
  };
  const Case cases[] = {
      {"both files: the first wins", "aaaa1111\n", "bbbb2222\n", "aaaa1111"},
      {"only the second", std::nullopt, "bbbb2222\n", "bbbb2222"},
      {"a line end makes no difference", std::nullopt, "bbbb2222", "bbbb2222"},
      {"neither: the stored id", std::nullopt, std::nullopt, std::nullopt},
      {"the first empty: the stored id, not the second", "  \n", "bbbb2222", std::nullopt},
      {"the first not UTF-8: the second", std::string("\xff\xfe"), "cccc3333", "cccc3333"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    if (c.dbus) put(dbus_id_, *c.dbus);
    if (c.etc) put(etc_id_, *c.etc);
    Json a = identity();
    Json b = identity();
    EXPECT_EQ(a, b) << "two calls agree";
    std::string source;
    if (c.source) {
      source = *c.source;
      EXPECT_FALSE(fs::exists(data_ + "/device-id"));
    } else {
      source = get(data_ + "/device-id");
      EXPECT_TRUE(std::regex_match(source, kHex64)) << source;
      EXPECT_EQ(mode(data_ + "/device-id"), 0600u);
    }
    EXPECT_EQ(a["deviceId"], sha256_hex("orvantide-desktop-device:" + source));
    EXPECT_TRUE(std::regex_match(a["secret"].get<std::string>(), kHex64));
    EXPECT_EQ(a["secret"], get(data_ + "/device-secret"));
    EXPECT_EQ(mode(data_ + "/device-secret"), 0600u);
    EXPECT_EQ(a["platform"], "linux");
    EXPECT_EQ(a["appVersion"], "0.1.2");
    EXPECT_EQ(a.size(), 4u);
  }
}

TEST_F(IdentityTest, KnownDigest) {
  put(etc_id_, "0123456789abcdef0123456789abcdef\n");
  // printf 'orvantide-desktop-device:0123456789abcdef0123456789abcdef' | sha256sum
  EXPECT_EQ(identity()["deviceId"],
            "42695aec28f0d47cfae8d1d994b0890221bc7ed44de3d45dba755446928e55b3");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(IdentityTest, StoredSecrets) {
  put(etc_id_, "m");
  const std::string secret(64, 'a');
  put(data_ + "/device-secret", secret + "\n");
  chmod((data_ + "/device-secret").c_str(), 0644);
  EXPECT_EQ(identity()["secret"], secret);
  EXPECT_EQ(get(data_ + "/device-secret"), secret + "\n") << "a good file is not rewritten";
  EXPECT_EQ(mode(data_ + "/device-secret"), 0644u);

  put(data_ + "/device-secret", "   \n\t");
  std::string fresh = identity()["secret"];
  EXPECT_TRUE(std::regex_match(fresh, kHex64));
  EXPECT_EQ(get(data_ + "/device-secret"), fresh);
  EXPECT_EQ(mode(data_ + "/device-secret"), 0600u);
}

TEST_F(IdentityTest, FailuresCarryTheSystemsText) {
  put(etc_id_, "m");
  put(root_ + "/data", "a file where the folder should be");
  auto id = make();
  auto r = id.get_identity();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());

  IdentityOptions o;
  o.machine_id_paths = {etc_id_};
  o.data_dir = [] { return std::string(); };
  DeviceIdentity none(o);
  EXPECT_FALSE(none.get_identity().ok());
}

TEST_F(IdentityTest, OverlappingFirstCallsAgree) {
  auto id = make();
  std::vector<std::string> secrets(8);
  std::vector<std::thread> ts;
  for (auto& s : secrets)
    ts.emplace_back([&id, &s] {
      auto r = id.get_identity();
      if (r.ok()) s = r.value()["secret"];
    });
  for (auto& t : ts) t.join();
  for (auto& s : secrets) EXPECT_EQ(s, secrets[0]);
  EXPECT_TRUE(std::regex_match(secrets[0], kHex64));
}

}  // namespace
}  // namespace orv::shell
