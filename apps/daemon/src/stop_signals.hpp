#pragma once

// SIGTERM and SIGINT stay blocked in every thread for the whole life of the
// process, and one thread of their own takes them with sigwait. No thread can
// then end the process by their default action, whichever threads Asio, the
// pools or libraries start, and whenever a signal comes: during start-up, the
// drain or the last steps before exit.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "vosh_core/error.hpp"

namespace vosh_daemon {

// Records the signal mask the process was started with, for the programs it
// starts, then blocks both signals in the calling thread. main calls it
// first, before any thread exists, so that every later thread inherits them
// blocked; nothing unblocks them again.
void block_stop_signals();

// Starts the thread that takes them, for the rest of the process's life (call
// it once, after detaching: threads do not cross a fork). It catches both, so
// a signal the process was started ignoring still stops it, and starts no
// thread of its own. A signal that came earlier is taken at once.
vosh_core::Result<void> start_stop_signal_thread();

// Completes on `ioc`'s thread with the first stop signal taken, also one
// taken before the wait began. Every later one is taken and dropped.
boost::asio::awaitable<int> first_stop_signal(boost::asio::io_context& ioc);

}  // namespace vosh_daemon
