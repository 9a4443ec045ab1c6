#include "vosh_core/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "sys_random.hpp"

namespace vosh_core {

namespace fs = std::filesystem;

namespace {

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(VoshError::io(ec));
  return {};
}

Result<fs::path> in_home(const char* name) {
  VOSH_TRY(home, vosh_home());
  return home / name;
}

}  // namespace

// A non-empty HOME wins over the password database; an empty one counts as unset.
std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no size, hence the fallback. Either size is only a
  // first guess, and the loop doubles it while the call reports ERANGE.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  // A missing entry and a failed lookup both leave found null. The strings of pw point into buf,
  // so the path has to be copied out before this function returns.
  if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return fs::path(found->pw_dir);
}

Result<fs::path> vosh_home() {
  auto home = home_dir();
  if (!home) return fail(VoshError::other("no home directory"));
  fs::path dir = *home / ".vosh";
  VOSH_TRY_VOID(create_dirs(dir));
  // Reset on every call so a loosened mode does not survive; failure is harmless.
  (void)::chmod(dir.c_str(), 0700);
  return dir;
}

Result<fs::path> backups_root() {
  VOSH_TRY(home, vosh_home());
  fs::path dir = home / "backups";
  VOSH_TRY_VOID(create_dirs(dir));
  return dir;
}

Result<fs::path> manifest_path() {
  return in_home("manifest.json");
}
Result<fs::path> socket_token_path() {
  return in_home("socket-token");
}
Result<fs::path> pid_path() {
  return in_home("daemon.pid");
}
Result<fs::path> daemon_lock_path() {
  return in_home("daemon.lock");
}

std::string proxy_base_url(std::uint16_t port) {
  return fmt::format("http://127.0.0.1:{}", port);
}

// Each of the 32 bytes gives two digits, high half first, so 0xa7 becomes "a7" and the result has
// 64 characters.
std::string random_token_hex() {
  std::array<unsigned char, 32> bytes{};
  detail::fill_random(bytes.data(), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

Result<std::string> generate_and_persist_socket_token() {
  std::string token = random_token_hex();
  VOSH_TRY(path, socket_token_path());
  VOSH_TRY_VOID(create_dirs(path.parent_path()));

  fs::path parent = path.parent_path();
  if (parent.empty()) {
    return fail(
        VoshError::io_custom(std::errc::invalid_argument, "socket-token path has no parent"));
  }
  VOSH_TRY_VOID(create_dirs(parent));

  std::uint32_t suffix = 0;
  detail::fill_random(&suffix, sizeof suffix);
  fs::path tmp = parent / fmt::format(".socket-token.{}.tmp", suffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(VoshError::last_os_error());

  // A failed write takes its temporary file (an unused token) back.
  auto give_up = [&](VoshError e) -> Result<std::string> {
    if (fd >= 0) ::close(fd);
    (void)::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  std::string_view rest = token;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(VoshError::last_os_error());
    }
    if (n == 0)
      return give_up(VoshError::io_custom(std::errc::io_error, "failed to write whole buffer"));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return give_up(VoshError::last_os_error());
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return give_up(VoshError::last_os_error());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return give_up(VoshError::last_os_error());
  return token;
}

bool is_socket_token_temp_name(std::string_view name) {
  constexpr std::string_view prefix = ".socket-token.";
  constexpr std::string_view suffix = ".tmp";
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return false;
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // As the writer spells an unsigned 32-bit number: no sign, no leading zero.
  if (digits.size() > 1 && digits[0] == '0') return false;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// Checks the form only, not whether a service accepts the key. The loop covers the prefix too, and
// bytes outside ASCII fail it.
bool is_well_formed_api_key(std::string_view key) {
  if (key.size() < 20) return false;
  if (key.substr(0, API_KEY_PREFIX.size()) != API_KEY_PREFIX) return false;
  for (unsigned char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vosh_core
