/*
 * Checks atomic config writes, size-capped reads, not-found classification and SHA-256 hex against
 * real files and fixed strings. The filesystem cases run in a fixture that makes a fresh
 * directory, points HOME at it and undoes both afterwards. They prepare state with put or plain
 * filesystem calls, run the library function, then look at the disk again through slurp and
 * mode_of instead of relying on the returned result alone.
 */
#include "vosh_core/fs.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace vosh_core;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// lstat reports on a symlink itself, not on what it points to. The mask drops the file-type bits,
// so a regular file with mode 0600 gives exactly 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A scratch directory that is also HOME, so nothing can reach the real one.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is saved before the assertion that can end SetUp early, because TearDown still runs
    // then and has to restore it.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    std::string tmpl = (fs::temp_directory_path() / "vosh-fs-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so tmpl holds the real directory name only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  // Empty means HOME was not set at all, so TearDown unsets it instead of setting an empty string.
  std::optional<std::string> saved_home_;
};

TEST_F(FsTest, WriteConfigAtomicCreatesParentsAndForces0600) {
  fs::path target = dir_ / "a" / "b" / "config.toml";
  ASSERT_TRUE(write_config_atomic(target, "x = 1\n"));
  EXPECT_EQ(slurp(target), "x = 1\n");
  EXPECT_EQ(mode_of(target), 0600u);

  // Loosening the mode first shows that an overwrite sets 0600 again and does not carry over the
  // old file's mode.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(write_config_atomic(target, "x = 2\n"));
  EXPECT_EQ(slurp(target), "x = 2\n");
  EXPECT_EQ(mode_of(target), 0600u);
  // Only the target remains: the temporary file was renamed away.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(target.parent_path())) {
    EXPECT_EQ(e.path().filename(), "config.toml");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(FsTest, WriteConfigAtomicReplacesSymlinkAndKeepsItsTarget) {
  put(dir_ / "real.json", "{\"old\":true}");
  fs::create_symlink("real.json", dir_ / "link.json");
  ASSERT_TRUE(write_config_atomic(dir_ / "link.json", "{}"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(slurp(dir_ / "link.json"), "{}");
  EXPECT_EQ(slurp(dir_ / "real.json"), "{\"old\":true}");
}

TEST_F(FsTest, WriteConfigAtomicFailuresLeaveNoTemporaryFile) {
  auto root = write_config_atomic("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().display(), "io: config path has no parent");

  // The target is a directory: rename fails and the temporary is removed.
  fs::create_directory(dir_ / "occupied");
  put(dir_ / "occupied" / "keep", "k");
  auto r = write_config_atomic(dir_ / "occupied", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VoshError::Kind::Io);
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().filename(), "occupied");
  }
}

TEST_F(FsTest, ReadCappedBytesAcceptsExactlyTheCap) {
  const std::string exact(STORED_STATE_CAP, 'a');
  put(dir_ / "exact", exact);
  auto ok = read_capped_bytes(dir_ / "exact", STORED_STATE_CAP);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), STORED_STATE_CAP);

  // The cap is inclusive: 8388608 bytes load, while 8388609 are refused as ConfigParse, which
  // carries the path.
  put(dir_ / "over", exact + "b");
  auto over = read_capped_bytes(dir_ / "over", STORED_STATE_CAP);
  ASSERT_FALSE(over);
  const auto* cp = over.error().get<VoshError::ConfigParse>();
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->path, dir_ / "over");
  EXPECT_EQ(cp->message,
            "file exceeds the 8388608-byte cap; treating as corrupt rather than loading it whole");
}

TEST_F(FsTest, ReadCappedBytesMissingFileIsNotFound) {
  auto r = read_capped_bytes(dir_ / "missing", 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_not_found(r.error()));
  EXPECT_EQ(r.error().display(), "io: No such file or directory (os error 2)");

  // The error code decides, not the wording: a message saying "No such file" without the code does
  // not count, while the code with the text "gone" does.
  EXPECT_FALSE(is_not_found(VoshError::io(EACCES)));
  EXPECT_FALSE(is_not_found(VoshError::other("No such file")));
  EXPECT_TRUE(is_not_found(VoshError::io_custom(std::errc::no_such_file_or_directory, "gone")));
}

TEST(Sha256Hex, KnownVectors) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Two blocks: the padding spills into a second block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
