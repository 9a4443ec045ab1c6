#include "startup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "http_client.hpp"
#include "vosh_connectors/preflight.hpp"
#include "vosh_connectors/registry.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/paths.hpp"
#include "vosh_manifest/store.hpp"

namespace vosh_daemon {

namespace log = vosh_core::log;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "vosh_daemon";

// Takes `dir`'s own flock for the rest of the process's life (the descriptor
// is never closed; the kernel drops the lock however the process ends, and
// close-on-exec keeps started programs from holding it). False when another
// process holds it.
vosh_core::Result<bool> hold_dir_lock(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return vosh_core::fail(vosh_core::VoshError::last_os_error());
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return vosh_core::fail(vosh_core::VoshError::io(err));
  }
  return true;
}

// The process holding the record lock on `lock_file`: the running daemon.
std::optional<pid_t> lock_holder(const fs::path& lock_file) {
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  const int rc = ::fcntl(fd, F_GETLK, &whole);
  ::close(fd);
  if (rc != 0 || whole.l_type == F_UNLCK || whole.l_pid <= 0) return std::nullopt;
  return whole.l_pid;
}

}  // namespace

StartupError StartupError::of(const vosh_core::VoshError& e) {
  return StartupError{e.display(), e.cause()};
}

StartupError StartupError::step(std::string what, const vosh_core::VoshError& e) {
  return StartupError{std::move(what), e.display()};
}

StartupResult<void> lock_data_dir() {
  auto dir = vosh_core::vosh_home();
  if (!dir) {
    auto home = vosh_core::home_dir();
    if (!home || dir.error().kind() != vosh_core::VoshError::Kind::Io)
      return std::unexpected(StartupError::of(dir.error()));
    return std::unexpected(StartupError::step(fmt::format("could not create the data directory {}",
                                                          vosh_core::display_path(*home / ".vosh")),
                                              dir.error()));
  }
  auto held = hold_dir_lock(*dir);
  if (!held) {
    return std::unexpected(StartupError::step(
        fmt::format("could not lock the data directory {}", vosh_core::display_path(*dir)),
        held.error()));
  }
  if (*held) return {};
  auto lock_file = vosh_core::daemon_lock_path();
  const auto pid = lock_file ? lock_holder(*lock_file) : std::nullopt;
  return std::unexpected(StartupError::of(vosh_core::VoshError::Busy{fmt::format(
      "another vosh-daemon{} is already running on the data directory {}",
      pid ? fmt::format(" (pid {})", *pid) : std::string(), vosh_core::display_path(*dir))}));
}

StartupResult<void> record_lock_holder() {
  auto path = vosh_core::daemon_lock_path();
  if (!path) return std::unexpected(StartupError::of(path.error()));
  // Never closed, as the data directory's lock.
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fd < 0 || ::fcntl(fd, F_SETLK, &whole) != 0) {
    auto e = vosh_core::VoshError::last_os_error();
    if (fd >= 0) ::close(fd);
    return std::unexpected(
        StartupError::step(fmt::format("could not lock {}", vosh_core::display_path(*path)), e));
  }
  return {};
}

StartupResult<void> check_upstream(std::string_view upstream_base) {
  auto checked = check_base_url(upstream_base);
  if (checked) return {};
  std::string what =
      fmt::format("invalid value '{}' for '--upstream <UPSTREAM>': {}",
                  redact_unparsed_url(upstream_base), client_error_text(checked.error()));
  if (upstream_base.find('@') != std::string_view::npos) {
    what +=
        "; a '/', '?', '#' or '@' in a user name or password is written percent-encoded (%2F, "
        "%3F, %23, %40)";
  }
  return std::unexpected(StartupError{std::move(what), std::nullopt});
}

log::LevelFilter default_log_filter() {
  log::LevelFilter f(log::Level::Info);
  f.set("vosh_daemon::http_client", log::Level::Warn);
  return f;
}

log::LevelFilter log_filter_from_env(const EnvLookup& env) {
  auto spec = env("VOSH_LOG");
  // Text that isn't UTF-8 or doesn't parse is dropped silently in favour of the default.
  if (spec && vosh_core::is_valid_utf8(*spec)) {
    if (auto f = log::LevelFilter::parse(*spec)) return *f;
  }
  return default_log_filter();
}

bool color_from_env(const EnvLookup& env) {
  auto v = env("NO_COLOR");
  return !(v && !v->empty() && vosh_core::is_valid_utf8(*v));
}

void install_logging(std::shared_ptr<LogBuffer> ring, const EnvLookup& env) {
  log::install(log_filter_from_env(env), {log::make_stdout_sink(color_from_env(env)),
                                          std::make_shared<LogBufferLayer>(std::move(ring))});
}

bool prepare_private_dir(const fs::path& dir) {
  std::error_code ec;
  // symlink_status looks at the link itself. The test comes first because create_directories
  // accepts a link to an existing directory, and chmod would then change the link's target.
  if (fs::is_symlink(fs::symlink_status(dir, ec))) return false;
  fs::create_directories(dir, ec);
  if (ec) return false;
  // Needed for a new directory too, whose mode depends on the umask. On an existing one owned by
  // somebody else, chmod fails for an ordinary user, so that directory is refused.
  return ::chmod(dir.c_str(), 0700) == 0;
}

fs::path fallback_manifest_dir() {
  auto tmp = getenv_string("TMPDIR");
  fs::path base = tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
  fs::path dir = base / "vosh-daemon-fallback";
  // Every HOME that falls back shares this one: a daemon that found it held
  // would see and undo the holder's wiring.
  if (prepare_private_dir(dir)) {
    if (auto held = hold_dir_lock(dir); held && *held) return dir;
  }
  dir = base / ("vosh-daemon-fallback-" + vosh_core::random_token_hex());
  (void)prepare_private_dir(dir);
  return dir;
}

namespace {

// Before anything is served, so no request sees a half-finished install.
std::unique_ptr<vosh_core::ManifestStore> recovered(
    std::unique_ptr<vosh_manifest::FileManifestStore> store) {
  // A failed recovery is logged but doesn't withhold the store, so the daemon still starts.
  if (auto r = store->recover_interrupted_installs(); !r) {
    log::error(TARGET, fmt::format("could not finish the installs a crash interrupted: {}",
                                   r.error().display()));
  }
  return store;
}

}  // namespace

std::unique_ptr<vosh_core::ManifestStore> open_manifest_store() {
  auto store = vosh_manifest::FileManifestStore::default_paths();
  if (store)
    return recovered(std::make_unique<vosh_manifest::FileManifestStore>(std::move(*store)));
  log::error(TARGET,
             fmt::format("manifest store unavailable, control plane will be read-only-ish: {}",
                         store.error().display()));
  fs::path dir = fallback_manifest_dir();
  return recovered(
      std::make_unique<vosh_manifest::FileManifestStore>(dir / "manifest.json", dir / "backups"));
}

StartupResult<std::string> write_socket_token() {
  auto token = vosh_core::generate_and_persist_socket_token();
  if (!token) {
    auto path = vosh_core::socket_token_path();
    if (!path) return std::unexpected(StartupError::of(token.error()));
    return std::unexpected(StartupError::step(
        fmt::format("could not write the socket token {}", vosh_core::display_path(*path)),
        token.error()));
  }
  if (log::enabled(log::Level::Info, TARGET)) {
    auto path = vosh_core::socket_token_path();
    log::info(TARGET, "ipc bearer token written",
              {{"path", path ? vosh_core::display_path(*path) : std::string()}});
  }
  return std::move(*token);
}

void warn_orphan_batches() {
  // Only reports: the directories are left untouched for the user to restore from.
  auto dirs = vosh_connectors::find_orphan_in_progress_batches();
  if (!dirs) {
    log::warn(TARGET, "orphan-batch scan failed (non-fatal)", {{"error", dirs.error().display()}});
    return;
  }
  for (const auto& d : *dirs) {
    log::warn(TARGET,
              "orphan batch found from a previous daemon run — inspect this dir and restore files "
              "manually if any wired tools misbehave",
              {{"preflight", vosh_core::display_path(d)}});
  }
}

std::vector<std::unique_ptr<vosh_core::ToolConnector>> load_connectors() {
  return vosh_connectors::all_connectors();
}

std::string error_report(const StartupError& e) {
  std::string out = "Error: " + e.what + "\n";
  if (e.cause) out += "\nCaused by:\n    " + *e.cause + "\n";
  return out;
}

}  // namespace vosh_daemon
