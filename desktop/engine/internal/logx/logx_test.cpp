/*
 * Tests the logger against a per-process temporary directory. The first test checks line layout,
 * level letters and file and directory permissions, and that Close stops file output. The other
 * two check that rotation keeps three old files and that the newest lines land in orvd.log. The
 * fixture removes the directory before and after each test, and TearDown calls Close so the
 * process-wide logger keeps no descriptor into a removed directory.
 */
#include "logx/logx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace orv::logx {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes running at the same time from sharing a directory.
    dir_ = fs::temp_directory_path() / ("logx_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    Close();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(LogTest, LineFormatModesAndCore) {
  ASSERT_TRUE(Init((dir_ / "logs").string(), false).ok());
  Infof("hello {}", 1);
  Warn("w");
  Errorf("e {}", "x");
  Core("debug", "dbg");
  Core("info", "inf");
  Core("error", "bad");
  Close();
  Info("after close goes nowhere");
  auto text = ReadFile(dir_ / "logs" / "orvd.log");
  std::regex line(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [IWE] .*$)");
  std::istringstream in(text);
  std::string l;
  std::vector<std::string> lines;
  while (std::getline(in, l)) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    // The stamp "YYYY-MM-DD HH:MM:SS.mmm" plus its space is 24 characters, so the rest starts at
    // the level letter.
    lines.push_back(l.substr(24));
  }
  // Core with "debug" maps to W.
  std::vector<std::string> want = {"I hello 1",    "W w",          "E e x",
                                   "W [core] dbg", "I [core] inf", "E [core] bad"};
  EXPECT_EQ(lines, want);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logs" / "orvd.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogTest, RotationKeepsThree) {
  ASSERT_TRUE(Init(dir_.string(), false).ok());
  // Each line is 102427 bytes (23-byte stamp, two spaces, level letter, text, newline). So 20 fit
  // under kMaxSize, the next one rotates, and the oldest files are pushed past .3.
  std::string big(100 * 1024, 'x');
  // ~21 lines per file; five files' worth means four rotations.
  for (int i = 0; i < 21 * 5; ++i) Info(big);
  Info("LAST");
  Close();
  EXPECT_TRUE(fs::exists(dir_ / "orvd.log"));
  EXPECT_TRUE(fs::exists(dir_ / "orvd.log.1"));
  EXPECT_TRUE(fs::exists(dir_ / "orvd.log.2"));
  EXPECT_TRUE(fs::exists(dir_ / "orvd.log.3"));
  EXPECT_FALSE(fs::exists(dir_ / "orvd.log.4"));
  for (const char* f : {"orvd.log", "orvd.log.1", "orvd.log.2", "orvd.log.3"}) {
    EXPECT_LE(fs::file_size(dir_ / f), static_cast<uintmax_t>(kMaxSize)) << f;
  }
  EXPECT_NE(ReadFile(dir_ / "orvd.log").find("LAST"), std::string::npos);
}

TEST_F(LogTest, RotatedLineStartsNewFile) {
  ASSERT_TRUE(Init(dir_.string(), false).ok());
  // Fill to just under the limit, then one more line must go first into a fresh file.
  std::string chunk(1000, 'a');
  while (fs::exists(dir_ / "orvd.log") &&
         fs::file_size(dir_ / "orvd.log") + 2 * 1030 < static_cast<uintmax_t>(kMaxSize)) {
    Info(chunk);
  }
  EXPECT_FALSE(fs::exists(dir_ / "orvd.log.1"));
  // The first chunk fits. By the marker line at the latest the file rotates, so the new orvd.log
  // holds at most one chunk and the marker.
  Info(chunk);
  Info(chunk);
  Info("FIRST-OF-NEW");
  Close();
  ASSERT_TRUE(fs::exists(dir_ / "orvd.log.1"));
  auto text = ReadFile(dir_ / "orvd.log");
  EXPECT_NE(text.find("FIRST-OF-NEW"), std::string::npos);
  EXPECT_LT(text.size(), 5000u);
}

}  // namespace
}  // namespace orv::logx
