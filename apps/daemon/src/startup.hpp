#pragma once

// The start-up steps of main between the command line and the server.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "log_buffer.hpp"
#include "vosh_core/error.hpp"
#include "vosh_core/log.hpp"
#include "vosh_core/records.hpp"

namespace vosh_daemon {

// Why start-up stopped: what failed, naming its file or address, and the
// error beneath it, which the report prints as the cause.
struct StartupError {
  std::string what;
  std::optional<std::string> cause;

  // An error that says it all: its own text, with its cause when it wraps one.
  static StartupError of(const vosh_core::VoshError& e);
  // A step that failed with `e`: `what` names the step and its file or address.
  static StartupError step(std::string what, const vosh_core::VoshError& e);
};
template <class T>
using StartupResult = std::expected<T, StartupError>;

// Takes the data directory's lock for the rest of the process's life, also
// across the forks of detaching: a flock on ~/.vosh itself, so that removing
// a file there cannot let a second daemon in. A data directory has one
// daemon: a second one fails here, before it recovers, sweeps, writes or
// binds anything, with an error that names the directory and, once the
// holder has recorded itself, the holder's pid.
StartupResult<void> lock_data_dir();
// Records this process as the holder: a record lock on ~/.vosh/daemon.lock,
// whose owner the kernel names to a refused start, so the pid it names is
// always the running daemon's. Record locks belong to one process and do not
// cross a fork: a detached daemon takes it after detaching. Nothing else in
// the daemon may open that file (closing any descriptor of it drops the lock).
StartupResult<void> record_lock_holder();

// An upstream base URL that cannot be used ends the start: the error names
// --upstream and what is wrong, and never shows the URL's user information.
StartupResult<void> check_upstream(std::string_view upstream_base);

// Info everywhere, the forwarding client's own target at warn.
vosh_core::log::LevelFilter default_log_filter();
// VOSH_LOG when it is valid, else the default.
vosh_core::log::LevelFilter log_filter_from_env(const EnvLookup& env);
// Colour unless NO_COLOR holds a non-empty value.
bool color_from_env(const EnvLookup& env);
// The filter, then standard output, then the ring.
void install_logging(std::shared_ptr<LogBuffer> ring, const EnvLookup& env);

// The store on ~/.vosh, or (logged) one in a private temporary directory.
std::unique_ptr<vosh_core::ManifestStore> open_manifest_store();
// Creates `dir` (a symbolic link there is refused) and sets its mode to 0700.
bool prepare_private_dir(const std::filesystem::path& dir);
// The fallback directory: <tmp>/vosh-daemon-fallback, locked for the rest of
// the process's life as the data directory is, or, when that one cannot be
// made private or another daemon holds it, one of this daemon's own with a
// random suffix. Two daemons never share a store.
std::filesystem::path fallback_manifest_dir();

// Writes a fresh socket token and logs where.
StartupResult<std::string> write_socket_token();
// Warns once per preflight directory left by an interrupted batch.
void warn_orphan_batches();
std::vector<std::unique_ptr<vosh_core::ToolConnector>> load_connectors();

// "Error: ..." with the "Caused by:" block, ending in a line feed.
std::string error_report(const StartupError& e);

}  // namespace vosh_daemon
