#pragma once

// The start-up steps of main between the command line and the server.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli.hpp"
#include "log_buffer.hpp"
#include "vosh_core/error.hpp"
#include "vosh_core/log.hpp"
#include "vosh_core/records.hpp"

namespace vosh_daemon {

// Blocks SIGTERM and SIGINT in the calling thread, first recording the mask
// the process was started with for the programs it starts. main calls it
// first, so that a stop signal during start-up waits for serve's handler
// instead of ending the process by the default action; the threads started
// later inherit the mask.
void block_stop_signals();
// Lets them reach the calling thread again.
void unblock_stop_signals();

// Takes ~/.vosh/daemon.lock for the rest of the process's life, also across
// the forks of detaching. A data directory has one daemon: a second one
// fails here, before it recovers, sweeps, writes or binds anything, with an
// error that names the directory (and the pid file's process when it runs).
vosh_core::Result<void> lock_data_dir();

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
// The fallback directory: <tmp>/vosh-daemon-fallback, or with a random
// suffix when that one cannot be made private.
std::filesystem::path fallback_manifest_dir();

// Writes a fresh socket token and logs where.
vosh_core::Result<std::string> write_socket_token();
// Warns once per preflight directory left by an interrupted batch.
void warn_orphan_batches();
std::vector<std::unique_ptr<vosh_core::ToolConnector>> load_connectors();

// "Error: ..." with the "Caused by:" block, ending in a line feed.
std::string error_report(const vosh_core::VoshError& e);

}  // namespace vosh_daemon
