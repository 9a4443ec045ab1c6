/*
 * Prepares the process before it serves: signal masks, the single-instance lock, logging, the
 * manifest store, the socket token and the scan for leftover batches. Failures are graded. A lock
 * or token error goes back to the caller as a Result, while a bad logging variable, an unavailable
 * store, an unfinished recovery or a failed scan falls back or is logged, and start-up goes on.
 * The steps share no variables here; what they leave behind belongs to the process or the disk,
 * such as the signal mask, the held lock descriptor and the installed logger.
 */
#include "startup.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "vosh_connectors/preflight.hpp"
#include "vosh_connectors/registry.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/paths.hpp"
#include "vosh_core/process.hpp"
#include "vosh_manifest/store.hpp"

namespace vosh_daemon {

namespace log = vosh_core::log;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = "vosh_daemon";

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The process the pid file names, when it is running.
std::optional<pid_t> running_pid_of_pid_file() {
  auto path = vosh_core::pid_path();
  if (!path) return std::nullopt;
  auto text = vosh_core::read_capped_bytes(*path, 64);
  // The final line feed marks a complete file; text without it, such as a partly written pid,
  // counts as no pid.
  if (!text || !text->ends_with('\n')) return std::nullopt;
  pid_t pid = 0;
  // `end` points at the line feed, so the digits must fill everything before it: "412\n" gives
  // 412, while "412 \n" stops at the space and is rejected.
  const char* end = text->data() + text->size() - 1;
  auto [ptr, ec] = std::from_chars(text->data(), end, pid);
  if (ec != std::errc() || ptr != end || pid <= 0) return std::nullopt;
  // Signal 0 delivers nothing and only tests that the process exists. EPERM also means it exists,
  // under a user this one may not signal.
  if (::kill(pid, 0) != 0 && errno != EPERM) return std::nullopt;
  return pid;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signals();
  // Receives the mask in force before the block, so the recorded value doesn't contain the change
  // made here.
  sigset_t started;
  sigemptyset(&started);
  (void)::pthread_sigmask(SIG_BLOCK, &set, &started);
  vosh_core::record_startup_signal_mask(started);
}

void unblock_stop_signals() {
  const sigset_t set = stop_signals();
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

vosh_core::Result<void> lock_data_dir() {
  VOSH_TRY(path, vosh_core::daemon_lock_path());
  // Never closed: the lock lasts as long as the process, and the kernel
  // drops it however the process ends. Close-on-exec keeps the programs the
  // daemon starts from holding it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return vosh_core::fail(vosh_core::VoshError::last_os_error());
  // flock ties the lock to the open file description, which forked children share, so the parent's
  // exit doesn't release it. LOCK_NB makes a held lock fail at once instead of waiting.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close() may overwrite errno.
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err != EWOULDBLOCK) return vosh_core::fail(vosh_core::VoshError::io(err));
    // The pid only enriches the message; the lock alone decides that another daemon is running.
    // Without a usable pid file the text simply omits it.
    const auto pid = running_pid_of_pid_file();
    return vosh_core::fail(vosh_core::VoshError::Busy{
        fmt::format("another vosh-daemon{} is already running on the data directory {}",
                    pid ? fmt::format(" (pid {})", *pid) : std::string(),
                    vosh_core::display_path(path.parent_path()))});
  }
  return {};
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
  // An empty TMPDIR counts as unset; otherwise the base would be an empty path and the directory
  // relative to the working directory.
  fs::path base = tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
  fs::path dir = base / "vosh-daemon-fallback";
  if (prepare_private_dir(dir)) return dir;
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

vosh_core::Result<std::string> write_socket_token() {
  VOSH_TRY(token, vosh_core::generate_and_persist_socket_token());
  // Skips the path lookup when info is filtered out. Only the path is logged, not the token, and a
  // failed lookup leaves it empty.
  if (log::enabled(log::Level::Info, TARGET)) {
    auto path = vosh_core::socket_token_path();
    log::info(TARGET, "ipc bearer token written",
              {{"path", path ? vosh_core::display_path(*path) : std::string()}});
  }
  return token;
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

std::string error_report(const vosh_core::VoshError& e) {
  std::string out = "Error: " + e.display() + "\n";
  // The leading line feed puts a blank line between the error and its cause; without a cause the
  // report is the first line alone.
  if (auto cause = e.cause()) out += "\nCaused by:\n    " + *cause + "\n";
  return out;
}

}  // namespace vosh_daemon
