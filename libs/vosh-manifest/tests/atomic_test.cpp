/*
 * Checks atomic file writes and the lock file beside a target, in a fresh temporary directory per
 * test. The write tests compare final bytes, mode bits and the directory listing, where a leftover
 * temporary would show up as an extra name. The lock tests contend for one lock within a single
 * process and read stale-lock warnings from the captured log.
 */
#include "vosh_manifest/atomic.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace vosh_manifest;
using namespace vosh_test;
using vosh_core::VoshError;

namespace {

using AtomicWriteTest = TempHome;

TEST_F(AtomicWriteTest, WritesExactly0600WhateverTheUmaskAndLeavesNoTemporary) {
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which could
  // leave the test early. One write runs under 0 and one under 0077; both must end at 0600.
  mode_t old = ::umask(0);
  fs::path target = dir_ / "deep" / "er" / "manifest.json";
  auto r = atomic_write_bytes(target, "{}");
  fs::path other = dir_ / "other";
  ::umask(0077);
  auto r2 = atomic_write_bytes(other, "x");
  ::umask(old);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r2);
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(other), 0600u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"manifest.json"});
}

TEST_F(AtomicWriteTest, ReplacesSymlinkAndOverwritesLooseModes) {
  put(dir_ / "real", "old");
  // The relative target `real` resolves inside dir_. The write must replace the link itself, so
  // `real` keeps its old bytes.
  fs::create_symlink("real", dir_ / "link");
  ASSERT_TRUE(atomic_write_bytes(dir_ / "link", "new"));
  EXPECT_FALSE(fs::is_symlink(dir_ / "link"));
  EXPECT_EQ(slurp(dir_ / "link"), "new");
  EXPECT_EQ(slurp(dir_ / "real"), "old");

  ASSERT_EQ(::chmod((dir_ / "real").c_str(), 0644), 0);
  ASSERT_TRUE(atomic_write_bytes(dir_ / "real", "newer"));
  EXPECT_EQ(mode_of(dir_ / "real"), 0600u);
}

TEST_F(AtomicWriteTest, FailuresAreIoAndRemoveTheTemporary) {
  auto root = atomic_write_bytes("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().display(), "io: path \"/\" has no parent directory");

  // A file cannot replace a non-empty directory, so this write has to fail; the listing must then
  // show `taken` alone, with no temporary beside it.
  fs::create_directory(dir_ / "taken");
  put(dir_ / "taken" / "inner", "");
  auto r = atomic_write_bytes(dir_ / "taken", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VoshError::Kind::Io);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"taken"});
}

class LockTest : public TempHome {
 protected:
  CapturedWarnings captured_;
  std::vector<std::string>& warnings_ = captured_.lines();
};

TEST_F(LockTest, SecondHolderInSameProcessIsBusyUntilRelease) {
  fs::path target = dir_ / "manifest.json";
  auto first = AcquiredLock::acquire_with_timeout(target, std::chrono::milliseconds(100));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->path(), dir_ / "manifest.json.lock");

  // `first` is still held by this same process, so the lock has to exclude other holders within a
  // process too.
  auto second = AcquiredLock::acquire_with_timeout(target, std::chrono::milliseconds(60));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "resource busy: could not acquire lock on " +
                                          (dir_ / "manifest.json.lock").string() + " within 60ms");

  { auto moved = std::move(*first); }  // the moved-to value releases on scope exit
  auto third = AcquiredLock::acquire_with_timeout(target, std::chrono::milliseconds(60));
  EXPECT_TRUE(third);
  EXPECT_TRUE(fs::exists(dir_ / "manifest.json.lock"));
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(LockTest, BusyMessageShowsWholeSecondsLikeTheDefaultTen) {
  fs::path target = dir_ / "m";
  auto held = AcquiredLock::acquire_with_timeout(target, LOCK_TIMEOUT);
  ASSERT_TRUE(held);
  auto busy = AcquiredLock::acquire_with_timeout(target, std::chrono::seconds(1));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), VoshError::Kind::Busy);
  EXPECT_EQ(busy.error().display(), "resource busy: could not acquire lock on " +
                                        (dir_ / "m.lock").string() + " within 1s");
}

TEST_F(LockTest, StaleWarningOnlyPast300sAndAcquiringRefreshesTheFile) {
  fs::path target = dir_ / "manifest.json";
  fs::path lock = dir_ / "manifest.json.lock";
  struct Case {
    long age_s;
    bool warns;
  };
  // By the time the lock is taken the 300 case is slightly older than 300 s, so it stays silent
  // only if ages are compared in whole seconds. The -60 case lies in the future and must not wrap
  // to a huge age.
  const Case cases[] = {{299, false}, {300, false}, {301, true}, {86400, true}, {-60, false}};
  for (const auto& c : cases) {
    warnings_.clear();
    put(lock, "");
    timespec times[2];
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
    times[0].tv_sec -= c.age_s;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);

    // The lock is a temporary that is released at the end of this statement, so the second acquire
    // below finds it free.
    ASSERT_TRUE(AcquiredLock::acquire_with_timeout(target, std::chrono::milliseconds(50)));
    ASSERT_EQ(warnings_.size(), c.warns ? 1u : 0u) << "age " << c.age_s;
    if (c.warns) {
      EXPECT_EQ(warnings_[0],
                "vosh_manifest::atomic|stale lock file detected; previous writer likely crashed "
                "(the lock will still serialize correctly)|" +
                    lock.string());
    }
    // Holding the lock touched the file, so the next writer sees a fresh one.
    warnings_.clear();
    ASSERT_TRUE(AcquiredLock::acquire_with_timeout(target, std::chrono::milliseconds(50)));
    EXPECT_TRUE(warnings_.empty()) << "age " << c.age_s;
  }
}

}  // namespace
