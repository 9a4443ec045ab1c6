/*
 * Tests where the data files live, how the socket token is made and stored, and the formats of the
 * proxy URL and API keys. Cases that touch the disk run in a fixture whose HOME is a fresh
 * directory, since the lookups derive their paths from HOME and create the data directory as a
 * side effect. The remaining cases need no environment and call the functions directly.
 */
#include "vosh_core/paths.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vosh_core/fs.hpp"

namespace fs = std::filesystem;
using namespace vosh_core;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Each test runs under its own temporary HOME; the old value comes back after.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saving the old value comes first, so TearDown can restore it even when creating the
    // directory fails.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    std::string tmpl = (fs::temp_directory_path() / "vosh-paths-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path home_;
  std::optional<std::string> saved_home_;
};

TEST_F(PathsTest, DataDirectoryIsCreatedAndTightenedOnEveryLookup) {
  fs::path dir = home_ / ".vosh";
  auto m = manifest_path();
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(*m, dir / "manifest.json");
  EXPECT_EQ(mode_of(dir), 0700u);

  // The directory already exists with mode 0755 here, so the next lookup has to tighten it and
  // cannot rely on the mode set at creation.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(*socket_token_path(), dir / "socket-token");
  EXPECT_EQ(mode_of(dir), 0700u);

  EXPECT_EQ(*pid_path(), dir / "daemon.pid");
  auto b = backups_root();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, dir / "backups");
  EXPECT_TRUE(fs::is_directory(*b));
  // Only backups_root creates something inside the data directory.
  EXPECT_FALSE(fs::exists(dir / "manifest.json"));
  EXPECT_FALSE(fs::exists(dir / "daemon.pid"));
}

TEST_F(PathsTest, EmptyHomeFallsBackToUserDatabase) {
  ::setenv("HOME", "", 1);
  // An empty HOME has to act like an unset one, which the comparison after unsetenv confirms. The
  // test needs a home entry for the current user in the user database.
  auto h = home_dir();
  ASSERT_TRUE(h.has_value());
  EXPECT_FALSE(h->empty());
  EXPECT_NE(*h, fs::path(""));
  ::unsetenv("HOME");
  EXPECT_EQ(home_dir(), h);
}

TEST_F(PathsTest, SocketTokenFileHoldsExactlyTheTokenWithMode0600) {
  auto token = generate_and_persist_socket_token();
  ASSERT_TRUE(token) << token.error().display();
  fs::path file = home_ / ".vosh" / "socket-token";
  std::ifstream in(file, std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, *token);  // no line terminator
  // 64 hex digits stand for 32 bytes.
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);

  // A second call does not reuse the stored token but replaces it, so a reader holding the old one
  // no longer matches the file.
  auto again = generate_and_persist_socket_token();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *token);
  // The replaced token leaves no temporary file behind.
  for (const auto& e : fs::directory_iterator(home_ / ".vosh")) {
    EXPECT_EQ(e.path().filename(), "socket-token");
  }
}

TEST(RandomTokenHex, AlwaysSixtyFourLowerHexDigits) {
  // Many draws make a byte below 16 (a leading zero digit) all but certain.
  bool saw_leading_zero = false;
  for (int i = 0; i < 200; ++i) {
    std::string t = random_token_hex();
    ASSERT_EQ(t.size(), 64u);
    ASSERT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    // Even positions hold the high digit of each byte. 200 tokens of 32 bytes give 6400 chances of
    // 1 in 16, so a formatter that dropped leading zeros would show up here or in the length
    // check.
    for (size_t j = 0; j < t.size(); j += 2) saw_leading_zero |= t[j] == '0';
  }
  EXPECT_TRUE(saw_leading_zero);
}

TEST(ProxyBaseUrl, FormatsLoopbackWithoutTrailingSlash) {
  // The ports include both ends of the 16-bit range; 0 is formatted like any other number.
  EXPECT_EQ(proxy_base_url(7878), "http://127.0.0.1:7878");
  EXPECT_EQ(proxy_base_url(0), "http://127.0.0.1:0");
  EXPECT_EQ(proxy_base_url(65535), "http://127.0.0.1:65535");
}

TEST(IsWellFormedApiKey, Cases) {
  struct Case {
    std::string key;
    bool ok;
  };
  // The minimum is 20 bytes including the prefix "vk-". The keys with a blank, dot, plus or
  // accented letter have 21 bytes, so they fail for the character and not for their length. The
  // 503-byte key shows that length alone does not rule out a long one.
  const Case cases[] = {
      {"vk-abcdefghijklmnop", false},  // 19 bytes
      {"vk-abcdefghijklmnopq", true},  // 20 bytes
      {"vk-ABC_def-0123456789xyz", true},
      {"VK-abcdefghijklmnopq", false},  // prefix compared byte-exactly
      {"xk-abcdefghijklmnopq", false},
      {"vk-abcdefghij klmnopq", false},
      {"vk-abcdefghij.klmnopq", false},
      {"vk-abcdefghij+klmnopq", false},
      {"vk-abcdefghijklmnop\xc3\xa9", false},
      {"", false},
      {"vk-" + std::string(500, 'a'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_well_formed_api_key(c.key), c.ok) << c.key;
}

}  // namespace
