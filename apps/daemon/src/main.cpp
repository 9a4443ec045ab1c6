#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "cli.hpp"
#include "daemonize.hpp"
#include "io_context_pool.hpp"
#include "log_buffer.hpp"
#include "server.hpp"
#include "startup.hpp"
#include "state.hpp"
#include "stop_signals.hpp"
#include "vosh_core/log.hpp"
#include "vosh_core/paths.hpp"

namespace {

int fail_startup(const vosh_daemon::StartupError& e, bool pid_written) {
  // A daemon that wrote its pid file but never served takes it back.
  if (pid_written) vosh_daemon::remove_own_pid_file();
  // Detached, the report goes to the launcher's terminal.
  const std::string report = vosh_daemon::error_report(e);
  if (!vosh_daemon::report_start_failure(report)) std::fputs(report.c_str(), stderr);
  return 1;
}

vosh_daemon::StartupError listen_failed(std::uint16_t port, const vosh_core::VoshError& e) {
  return vosh_daemon::StartupError::step(fmt::format("could not listen on 127.0.0.1:{}", port), e);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vosh_daemon;
  namespace log = vosh_core::log;
  // Blocked before any thread exists, so that every thread has them blocked
  // for good: only the signal thread takes them. The programs the daemon
  // starts get the mask it was started with, recorded here.
  block_stop_signals();
  // Buffers of 1 MiB and more (large request bodies) get their own mapping,
  // given back when freed. glibc would otherwise raise this threshold past
  // them, and each thread's arena would keep its largest request for good.
  // Setting it fixes the trim threshold too: at 2 MiB, the free space an arena
  // keeps still covers a body just under 1 MiB, so such requests do not fault
  // their pages in afresh each time.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 2 << 20);

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->text.c_str(), exit->to_stderr ? stderr : stdout);
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);
  vosh_core::ProxyConfig config = resolve_config(cli);
  if (auto r = check_upstream(config.upstream_base); !r) return fail_startup(r.error(), false);

  // Before anything reads or writes the data directory: a second daemon
  // there would undo the first one's installs under way and replace its token.
  if (auto locked = lock_data_dir(); !locked) return fail_startup(locked.error(), false);

  // Detached, the listener is bound first and carried across the forks, so a
  // busy port is reported on the terminal and another daemon's pid file is
  // never touched.
  std::optional<int> listener;
  if (cli.daemonize) {
    auto pid_file = vosh_core::pid_path();
    if (!pid_file) return fail_startup(StartupError::of(pid_file.error()), false);
    auto fd = listen_loopback(config.listen_port);
    if (!fd) return fail_startup(listen_failed(config.listen_port, fd.error()), false);
    listener = *fd;
    if (auto r = detach_to_background(*pid_file); !r) return fail_startup(r.error(), false);
  }
  // The process is now the daemon itself: record locks and threads do not
  // cross the forks.
  if (auto r = record_lock_holder(); !r) return fail_startup(r.error(), cli.daemonize);
  if (auto r = start_stop_signal_thread(); !r) {
    return fail_startup(
        StartupError::step("could not start the thread that takes stop signals", r.error()),
        cli.daemonize);
  }

  auto ring = LogBuffer::create();
  install_logging(ring, getenv_string);

  if (config.api_key.empty()) {
    log::warn("vosh_daemon", "VOSH_API_KEY not set; upstream calls will return 401");
  }
  auto store = open_manifest_store();

  // One io_context per thread; connections are spread over them.
  IoContextPool contexts(std::max(1u, std::thread::hardware_concurrency()));
  // Bind before the token is replaced: a second start on a busy port must
  // not lock the desktop application out of the daemon already running.
  auto acceptor = listener ? adopt_listener(contexts.at(0), *listener)
                           : bind_loopback(contexts.at(0), config.listen_port);
  if (!acceptor)
    return fail_startup(listen_failed(config.listen_port, acceptor.error()), cli.daemonize);

  auto token = write_socket_token();
  if (!token) return fail_startup(token.error(), cli.daemonize);
  warn_orphan_batches();

  ControlState state =
      ControlState::create(config, load_connectors(), std::move(store), ring, std::move(*token));
  auto pool = state.blocking_pool;

  std::optional<vosh_core::Result<void>> outcome;
  boost::asio::co_spawn(contexts.at(0),
                        serve(contexts, std::move(*acceptor), config, std::move(state)),
                        [&outcome, &contexts](std::exception_ptr e, vosh_core::Result<void> r) {
                          if (e) {
                            outcome = vosh_core::fail(vosh_core::VoshError::other("server failed"));
                          } else {
                            outcome = std::move(r);
                          }
                          contexts.release();
                        });
  contexts.run();
  // Wiring jobs still running finish before the process exits.
  pool->join();

  if (!outcome || !*outcome) {
    return fail_startup(StartupError::of(outcome ? outcome->error()
                                                 : vosh_core::VoshError::other("server stopped")),
                        cli.daemonize);
  }
  return 0;
}
