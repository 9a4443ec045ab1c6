#pragma once

// Detaching into the background and the pid file.

#include <filesystem>

#include "vosh_core/error.hpp"

namespace vosh_daemon {

// Double fork with a new session, umask 022, cwd "/", standard streams on
// /dev/null, then writes "<pid>\n" to `pid_file`. Returns only in the
// detached process; the intermediate process exits 0, and so does the
// launcher, once the pid file is written or the detached process has ended.
// Must run while the process has a single thread.
vosh_core::Result<void> detach_to_background(const std::filesystem::path& pid_file);

// Deletes ~/.vosh/daemon.pid when it holds this process's id; a pid file of
// another running daemon is left alone. A failed delete is logged.
void remove_own_pid_file();

}  // namespace vosh_daemon
