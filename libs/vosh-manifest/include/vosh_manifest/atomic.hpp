#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "vosh_core/error.hpp"

namespace vosh_manifest {

using vosh_core::Result;

// How long a manifest writer waits for the lock file before giving up.
inline constexpr std::chrono::milliseconds LOCK_TIMEOUT{std::chrono::seconds(10)};
// A lock file untouched for longer than this suggests a crashed writer.
inline constexpr std::chrono::seconds STALE_LOCK_AGE{300};

// Replaces `path` through a ".tmpXXXXXX" file of mode 0600 in the same
// directory: fsync, rename, then fsync of the directory so the rename is
// durable. Used for the manifest and the backups.
Result<void> atomic_write_bytes(const std::filesystem::path& path, std::string_view bytes);
// The name form of those temporary files: ".tmp" and the six letters or
// digits mkostemp puts in place of the X's.
bool is_atomic_temp_name(std::string_view name);

// An exclusive flock(2) on "<target>.lock", held for the value's lifetime.
// The lock belongs to the open file, so two holders in one process exclude
// each other as well.
class AcquiredLock {
 public:
  // Polls every 25 ms until `limit` has passed, then fails with Busy.
  static Result<AcquiredLock> acquire_with_timeout(const std::filesystem::path& target,
                                                   std::chrono::milliseconds limit);

  AcquiredLock(AcquiredLock&& other) noexcept;
  AcquiredLock& operator=(AcquiredLock&& other) noexcept;
  AcquiredLock(const AcquiredLock&) = delete;
  AcquiredLock& operator=(const AcquiredLock&) = delete;
  ~AcquiredLock();

  const std::filesystem::path& path() const { return path_; }

 private:
  AcquiredLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release();

  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace vosh_manifest
