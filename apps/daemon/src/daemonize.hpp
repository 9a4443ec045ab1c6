#pragma once

// Detaching into the background and the pid file.

#include <filesystem>
#include <string_view>

#include "startup.hpp"

namespace vosh_daemon {

// Double fork with a new session, umask 022, cwd "/", standard streams on
// /dev/null, then writes "<pid>\n" to `pid_file`. Returns only in the
// detached process (or with an error in the intermediate one); the
// intermediate process exits 0. The launcher waits, with the signal mask the
// process was started with, until the detached process reports its start-up
// with one of the two calls below: it then exits 0, or prints the report on
// its standard error and exits 1. It exits 1 too when the detached process
// ends without a report. Must run while the process has a single thread.
StartupResult<void> detach_to_background(const std::filesystem::path& pid_file);

// Tells the waiting launcher that the daemon can be used. Does nothing in a
// process that did not detach, or once a report was sent.
void report_started();
// Hands the waiting launcher an "Error: ..." report to print; false (and
// nothing sent) in a process that did not detach, or once a report was sent.
bool report_start_failure(std::string_view report);

// Deletes ~/.vosh/daemon.pid when it holds this process's id; a pid file of
// another running daemon is left alone. A failed delete is logged.
void remove_own_pid_file();

}  // namespace vosh_daemon
