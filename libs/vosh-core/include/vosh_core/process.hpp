#pragma once

// What the programs the daemon starts inherit from it.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

namespace vosh_core {

// Records the signal mask the process was started with. The daemon blocks its
// stop signals in every thread it runs; the programs it starts must not get
// them blocked, so they are given this mask instead.
void record_startup_signal_mask(const sigset_t& mask);

// The recorded mask, or the calling thread's when none was recorded.
sigset_t startup_signal_mask();

// posix_spawn of `path` with `argv` and the environment, for every program
// the daemon starts: after `actions` (which set up descriptors 0, 1 and 2) it
// closes every descriptor from 3 up, so no client or upstream connection,
// lock or inherited descriptor outlives the daemon in it, and it gets the
// signal mask the process was started with. The signal dispositions are the
// daemon's own, which are those it was started with but for its stop
// signals, which the program gets at their default. posix_spawn's result:
// 0, or an errno value.
int spawn_program(pid_t& pid, const char* path, posix_spawn_file_actions_t& actions,
                  char* const argv[]);

}  // namespace vosh_core
