#pragma once

// What the programs the daemon starts inherit from it.

#include <signal.h>

namespace vosh_core {

// Records the signal mask the process was started with. The daemon blocks its
// stop signals in every thread it runs; the programs it starts must not get
// them blocked, so they are given this mask instead.
void record_startup_signal_mask(const sigset_t& mask);

// The recorded mask, or the calling thread's when none was recorded.
sigset_t startup_signal_mask();

}  // namespace vosh_core
