#include "vosh_manifest/atomic.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "vosh_core/error.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/log.hpp"

namespace vosh_manifest {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::VoshError;

namespace {

// A path in quoted debug form: "/a/b" with quotes, backslashes and control
// characters escaped.
std::string quoted(const fs::path& p) {
  std::string out = "\"";
  // The bytes are taken as unsigned so that those from 0x80 up, parts of UTF-8 characters, are not
  // negative and do not fall under the control-character test.
  for (unsigned char c : vosh_core::display_path(p)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

Result<void> write_all(int fd, std::string_view bytes) {
  // One write may take only part of the buffer, so the loop drops what was taken and goes on. A
  // count of 0 is an error, as it would otherwise repeat forever.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(VoshError::last_os_error());
    }
    if (n == 0)
      return fail(VoshError::io_custom(std::errc::io_error, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Duration in the short form used in messages: "10s", "1.5s", "250ms".
std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  // 1500 gives "500", trimmed to "5", hence "1.5s"; 1050 keeps its inner zero as "1.05s"; 10000
  // trims to nothing, hence "10s".
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? fmt::format("{}s", ms / 1000) : fmt::format("{}.{}s", ms / 1000, frac);
}

// Only logs. The kernel drops a flock when its holder dies, so an old file never has to be removed
// or broken into.
void warn_if_stale(const fs::path& lock_path) {
  struct stat st {};
  if (::stat(lock_path.c_str(), &st) != 0) return;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  auto now = std::chrono::system_clock::now();
  if (now <= mtime) return;
  // Whole seconds, so a lock touched exactly 300 s ago is not yet stale.
  if (std::chrono::floor<std::chrono::seconds>(now - mtime) > STALE_LOCK_AGE) {
    vosh_core::log::warn("vosh_manifest::atomic",
                         "stale lock file detected; previous writer likely crashed (the lock will "
                         "still serialize correctly)",
                         {{"path", vosh_core::display_path(lock_path)}});
  }
}

}  // namespace

Result<void> atomic_write_bytes(const fs::path& path, std::string_view bytes) {
  if (!path.has_relative_path()) {
    return fail(VoshError::io_custom(std::errc::invalid_argument,
                                     fmt::format("path {} has no parent directory", quoted(path))));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(VoshError::io(ec));
  }
  std::string tmpl = ((parent.empty() ? fs::path(".") : parent) / ".tmpXXXXXX").string();
  // mkostemp creates the file new with mode 0600 and retries taken names.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(VoshError::last_os_error());

  auto give_up = [&](VoshError e) -> Result<void> {
    ::close(fd);
    (void)::unlink(tmpl.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd, 0600) != 0) return give_up(VoshError::last_os_error());
  if (auto w = write_all(fd, bytes); !w) return give_up(w.error());
  if (::fsync(fd) != 0) return give_up(VoshError::last_os_error());
  if (int refused = vosh_core::run_write_hook(path, false)) return give_up(VoshError::io(refused));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return give_up(VoshError::last_os_error());
  ::close(fd);
  vosh_core::sync_parent_dir(path);
  vosh_core::run_write_hook(path, true);
  return {};
}

bool is_atomic_temp_name(std::string_view name) {
  constexpr std::string_view prefix = ".tmp";
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

Result<AcquiredLock> AcquiredLock::acquire_with_timeout(const fs::path& target,
                                                        std::chrono::milliseconds limit) {
  fs::path lock_path = target;
  lock_path += ".lock";
  // The age has to be looked at before the lock is taken, since taking it resets the file's times.
  warn_if_stale(lock_path);

  if (fs::path parent = lock_path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(VoshError::io(ec));
  }
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(VoshError::last_os_error());

  // The steady clock keeps the wait unaffected by changes to the system time. The deadline is
  // checked after a failed try, so a limit of 0 still makes one attempt.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return fail(VoshError::io(err));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return fail(
          VoshError::Busy{fmt::format("could not acquire lock on {} within {}",
                                      vosh_core::display_path(lock_path), duration_text(limit))});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Touch the lock file so its age says when a writer last held it; without
  // this the stale warning would fire on every write once the file is old.
  (void)::futimens(fd, nullptr);
  return AcquiredLock(std::move(lock_path), fd);
}

AcquiredLock::AcquiredLock(AcquiredLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
  // A descriptor of -1 marks a value that holds nothing, so the moved-from object's destructor
  // does not close the lock now owned here.
  other.fd_ = -1;
}

AcquiredLock& AcquiredLock::operator=(AcquiredLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far must go first, or its descriptor would be overwritten and stay locked
    // until the process ends.
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

AcquiredLock::~AcquiredLock() {
  release();
}

void AcquiredLock::release() {
  if (fd_ < 0) return;
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace vosh_manifest
