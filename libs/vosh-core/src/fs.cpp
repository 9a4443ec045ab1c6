#include "vosh_core/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "sys_random.hpp"

namespace vosh_core {

namespace fs = std::filesystem;

namespace {

// Writes all of `bytes`, retrying interrupted writes.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(VoshError::last_os_error());
    }
    if (n == 0)
      return fail(VoshError::io_custom(std::errc::io_error, "failed to write whole buffer"));
    // A short write is normal: if 4 of 10 bytes were taken, the next round offers the other 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::atomic<WriteHook> write_hook{nullptr};

}  // namespace

void set_write_hook(WriteHook hook) {
  write_hook.store(hook);
}

int run_write_hook(const fs::path& target, bool renamed) {
  WriteHook hook = write_hook.load();
  return hook ? hook(target, renamed) : 0;
}

void sync_parent_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  int dfd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

bool is_config_temp_name(std::string_view name) {
  constexpr std::string_view prefix = ".vosh-config.";
  constexpr std::string_view suffix = ".tmp";
  // The strict length test demands at least one digit and keeps prefix and suffix from
  // overlapping: they take 13 and 4 characters, so ".vosh-config.7.tmp" with 18 is the shortest
  // match.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return false;
  std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<void> write_config_atomic(const fs::path& path, std::string_view bytes) {
  // Only the root (or an empty path) has no parent; a bare name lives in the
  // current directory.
  if (!path.has_relative_path()) {
    return fail(VoshError::io_custom(std::errc::invalid_argument, "config path has no parent"));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(VoshError::io(ec));
  }

  std::uint64_t suffix = 0;
  detail::fill_random(&suffix, sizeof suffix);
  fs::path tmp = parent / fmt::format(".vosh-config.{}.tmp", suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(VoshError::last_os_error());

  auto give_up = [&](VoshError e) -> Result<void> {
    (void)::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    return give_up(w.error());
  }
  if (::fsync(fd) != 0) {
    VoshError e = VoshError::last_os_error();
    ::close(fd);
    return give_up(e);
  }
  if (::close(fd) != 0) return give_up(VoshError::last_os_error());
  if (int refused = run_write_hook(path, false)) return give_up(VoshError::io(refused));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up(VoshError::last_os_error());
  sync_parent_dir(path);
  run_write_hook(path, true);
  return {};
}

Result<void> replace_with_symlink(const fs::path& target, const fs::path& link) {
  std::uint64_t suffix = 0;
  detail::fill_random(&suffix, sizeof suffix);
  const fs::path tmp = link.parent_path() / fmt::format(".vosh-config.{}.tmp", suffix);
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return fail(VoshError::last_os_error());
  if (int refused = run_write_hook(link, false)) {
    (void)::unlink(tmp.c_str());
    return fail(VoshError::io(refused));
  }
  if (::rename(tmp.c_str(), link.c_str()) != 0) {
    VoshError e = VoshError::last_os_error();
    (void)::unlink(tmp.c_str());
    return fail(std::move(e));
  }
  sync_parent_dir(link);
  run_write_hook(link, true);
  return {};
}

Result<std::string> read_capped_bytes(const fs::path& path, std::uint64_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(VoshError::last_os_error());
  std::string out;
  // Never more than cap + 1 bytes, so an endless file cannot exhaust memory.
  const std::uint64_t limit = cap == UINT64_MAX ? cap : cap + 1;
  char buf[65536];
  while (out.size() < limit) {
    std::uint64_t want = std::min<std::uint64_t>(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, static_cast<size_t>(want));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Captured before close(), which may change errno.
      VoshError e = VoshError::last_os_error();
      ::close(fd);
      return fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > cap) {
    return fail(VoshError::config_parse(
        path, fmt::format(
                  "file exceeds the {}-byte cap; treating as corrupt rather than loading it whole",
                  cap)));
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure, where nothing sensible remains.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // The high half comes first, so 0xAF is written "af" and the digest takes 64 digits.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

bool is_not_found(const VoshError& e) {
  const auto* io = e.get<VoshError::Io>();
  // Comparing with std::errc goes through the portable error condition, so the test does not
  // depend on the message text. Errors other than Io give false.
  return io != nullptr && io->code == std::errc::no_such_file_or_directory;
}

}  // namespace vosh_core
