/*
 * Checks the generated asset tables against the directories they were built from. Each file must
 * be found under its path, unpack to the same bytes and carry its SHA-256 in hex, and JavaScript
 * entries must also carry a CSP hash. The tests also check that identical files share a body, that
 * lookups match paths exactly, that a damaged body is refused and how mime_for_path maps
 * extensions.
 */
#include "framework/assets.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

const orv::fw::AssetTable& orv_test_assets();
const orv::fw::AssetTable& orv_front_end_assets();

namespace orv::fw {
namespace {

namespace fs = std::filesystem;

// Keys are "/" plus the relative path with forward slashes: root/fonts/a/f-400.woff2 becomes
// "/fonts/a/f-400.woff2". Only regular files count.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    out["/" + fs::relative(e.path(), root).generic_string()] = ss.str();
  }
  return out;
}

// Builds a CSP source expression from "'sha256-" (8 characters), the 44 base64 characters of the
// 32-byte digest and a closing quote: 53 characters in all, which check_table asserts.
std::string csp(const std::string& data) {
  GChecksum* c = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(c, reinterpret_cast<const guchar*>(data.data()), data.size());
  guint8 d[32];
  gsize n = sizeof d;
  g_checksum_get_digest(c, d, &n);
  g_checksum_free(c);
  gchar* b = g_base64_encode(d, n);
  std::string out = "'sha256-" + std::string(b) + "'";
  g_free(b);
  return out;
}

void check_table(const AssetTable& t, const fs::path& dir) {
  auto files = files_under(dir);
  // Equal counts, with every file found below, mean the table has no entries beyond the
  // directory's files.
  ASSERT_EQ(t.entry_count, files.size());
  std::set<std::string> distinct;
  for (auto& [path, bytes] : files) {
    distinct.insert(bytes);
    const AssetEntry* e = t.find(path);
    ASSERT_NE(e, nullptr) << path;
    auto served = t.unpack(*e);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(*served, bytes) << path;
    gchar* hex = g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(served->data()), served->size());
    EXPECT_STREQ(e->sha256_hex, hex) << path;
    g_free(hex);
    if (std::string(e->mime) == "text/javascript") {
      EXPECT_EQ(std::string(e->csp_hash), csp(*served)) << path;
      EXPECT_EQ(std::string(e->csp_hash).size(), 53u);
    } else {
      EXPECT_STREQ(e->csp_hash, "") << path;
    }
  }
  // Identical files share one stored body.
  EXPECT_EQ(t.body_count, distinct.size());
}

TEST(AssetTableTest, TestTableServesEveryFileAsItIs) {
  check_table(orv_test_assets(), ORV_TEST_ASSETS_DIR);
}

TEST(AssetTableTest, IdenticalFilesShareOneBody) {
  const AssetTable& t = orv_test_assets();
  const AssetEntry* a = t.find("/fonts/a/f-400.woff2");
  const AssetEntry* b = t.find("/fonts/b/f-600.woff2");
  const AssetEntry* c = t.find("/fonts/f-700.woff2");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->body, b->body);
  EXPECT_EQ(a->body, c->body);
  EXPECT_NE(t.find("/index.html")->body, a->body);
  EXPECT_STREQ(a->mime, "font/woff2");
  // Stored compressed, even when the data does not compress.
  EXPECT_LT(t.bodies[t.find("/index.html")->body].size, 200u);
}

TEST(AssetTableTest, MissesAndNearMisses) {
  const AssetTable& t = orv_test_assets();
  using namespace std::string_view_literals;
  // The sv literals keep their full length, so "/index.html\0x" checks that find does not stop at
  // the embedded NUL.
  for (std::string_view p : {""sv, "/"sv, "index.html"sv, "/index.htm"sv, "/index.html/"sv,
                             "/INDEX.HTML"sv, "/fonts"sv, "/../index.html"sv, "/index.html\0x"sv}) {
    EXPECT_EQ(t.find(p), nullptr) << p;
  }
  const AssetEntry* e = t.find("/empty.txt");
  ASSERT_NE(e, nullptr);
  // An empty file unpacks to an empty string, not to nullopt.
  EXPECT_EQ(t.unpack(*e), std::string());
}

TEST(AssetTableTest, DamagedBodyIsReportedNotServed) {
  const AssetTable& t = orv_test_assets();
  const AssetEntry* e = t.find("/index.html");
  ASSERT_NE(e, nullptr);
  // Junk of the stored body's size with the same unpacked_size goes into a one-body copy of the
  // table, with the probe pointing at index 0. unpack must then return nullopt rather than bytes.
  std::string junk(t.bodies[e->body].size, 'x');
  AssetBody bad{reinterpret_cast<const unsigned char*>(junk.data()), junk.size(),
                t.bodies[e->body].unpacked_size};
  AssetTable copy = t;
  copy.bodies = &bad;
  copy.body_count = 1;
  AssetEntry probe = *e;
  probe.body = 0;
  EXPECT_EQ(copy.unpack(probe), std::nullopt);
}

TEST(AssetTableTest, EmbeddedFrontEnd) {
  check_table(orv_front_end_assets(), ORV_FRONTEND_DIR);
  EXPECT_NE(orv_front_end_assets().find("/index.html"), nullptr);
}

TEST(MimeTest, Table) {
  EXPECT_EQ(mime_for_path("/a/b.js"), "text/javascript");
  EXPECT_EQ(mime_for_path("/index.HTML"), "text/html");
  EXPECT_EQ(mime_for_path("/x.woff2"), "font/woff2");
  EXPECT_EQ(mime_for_path("/img.webp"), "image/webp");
  EXPECT_EQ(mime_for_path("/dir.js/file"), "application/octet-stream");
  EXPECT_EQ(mime_for_path("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace orv::fw
