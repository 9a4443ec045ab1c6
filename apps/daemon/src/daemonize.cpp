#include "daemonize.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "vosh_core/log.hpp"
#include "vosh_core/paths.hpp"
#include "vosh_core/process.hpp"

namespace vosh_daemon {

namespace {

// "EAGAIN: Resource temporarily unavailable".
vosh_core::VoshError named_os_error(int err) {
  const char* name = strerrorname_np(err);
  return vosh_core::VoshError::io_custom(
      static_cast<std::errc>(err),
      fmt::format("{}: {}", name ? name : std::to_string(err).c_str(), std::strerror(err)));
}

// On a socket, with MSG_NOSIGNAL: a peer gone gives EPIPE, not a SIGPIPE.
bool write_all(int fd, std::string_view bytes, bool socket = false) {
  while (!bytes.empty()) {
    ssize_t n = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                       : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

vosh_core::Result<void> write_pid(const std::filesystem::path& pid_file) {
  int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return vosh_core::fail(vosh_core::VoshError::last_os_error());
  if (!write_all(fd, fmt::format("{}\n", ::getpid()))) {
    auto e = vosh_core::VoshError::last_os_error();
    ::close(fd);
    return vosh_core::fail(std::move(e));
  }
  if (::close(fd) != 0) return vosh_core::fail(vosh_core::VoshError::last_os_error());
  return {};
}

std::unexpected<StartupError> detach_failed(int err) {
  return std::unexpected(
      StartupError::step("could not detach into the background", named_os_error(err)));
}

// The detached side's end of the launcher's socket, until a report is sent.
int report_fd = -1;

constexpr char STARTED = '0';
constexpr char FAILED = '1';

bool send_report(char outcome, std::string_view text) {
  if (report_fd < 0) return false;
  std::string message(1, outcome);
  message += text;
  // A launcher stopped by Ctrl-C must not take the daemon with it. Sent
  // without SIGPIPE, rather than ignoring it, so the programs the daemon
  // starts get the disposition it was started with.
  (void)write_all(report_fd, message, true);
  ::close(report_fd);
  report_fd = -1;
  return true;
}

// The launcher's side: reads the report until the other end is closed and
// ends the process with its outcome.
[[noreturn]] void exit_with_report(int fd) {
  std::string report;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  if (!report.empty() && report[0] == STARTED) ::_exit(0);
  std::string_view text = report.empty() ? std::string_view() : std::string_view(report).substr(1);
  if (report.empty() || report[0] != FAILED || text.empty())
    text = "Error: the detached daemon ended during start-up\n";
  (void)write_all(STDERR_FILENO, text);
  ::_exit(1);
}

}  // namespace

StartupResult<void> detach_to_background(const std::filesystem::path& pid_file) {
  // The launcher returns once the detached process can be used (pid file
  // and token written, port bound, recovery done), with its outcome as its
  // status, so a script that acts right after the launch finds it ready and
  // a failed start is never reported as success.
  int ready[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready) != 0) return detach_failed(errno);
  // Started with a standard stream closed, an end could sit where /dev/null
  // goes below; above them it stays itself.
  for (int& end : ready) {
    if (end > STDERR_FILENO) continue;
    int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      int err = errno;
      ::close(ready[0]);
      ::close(ready[1]);
      return detach_failed(err);
    }
    ::close(end);
    end = moved;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    return detach_failed(err);
  }
  if (pid > 0) {
    ::close(ready[1]);
    // Waits as the process was started, so Ctrl-C or a kill ends a launcher
    // whose daemon never reports.
    const sigset_t started = vosh_core::startup_signal_mask();
    (void)::pthread_sigmask(SIG_SETMASK, &started, nullptr);
    exit_with_report(ready[0]);
  }
  ::close(ready[0]);
  // From here every failure reaches the launcher through the socket.
  report_fd = ready[1];
  if (::setsid() < 0) return detach_failed(errno);
  pid = ::fork();
  if (pid < 0) return detach_failed(errno);
  if (pid > 0) ::_exit(0);
  ::umask(022);
  if (::chdir("/") != 0) return detach_failed(errno);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    return std::unexpected(
        StartupError::step("could not open /dev/null", vosh_core::VoshError::last_os_error()));
  }
  (void)::dup2(null_fd, STDIN_FILENO);
  (void)::dup2(null_fd, STDOUT_FILENO);
  (void)::dup2(null_fd, STDERR_FILENO);
  if (null_fd > STDERR_FILENO) ::close(null_fd);
  if (auto written = write_pid(pid_file); !written) {
    return std::unexpected(StartupError::step(
        fmt::format("could not write the pid file {}", vosh_core::display_path(pid_file)),
        written.error()));
  }
  return {};
}

void report_started() {
  (void)send_report(STARTED, {});
}

bool report_start_failure(std::string_view report) {
  return send_report(FAILED, report);
}

void remove_own_pid_file() {
  auto path = vosh_core::pid_path();
  if (!path) return;
  std::ifstream in(*path);
  if (!in) return;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  if (content != fmt::format("{}\n", ::getpid())) return;
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    vosh_core::log::error(
        "vosh_daemon", fmt::format("failed to remove pid file {}: {}",
                                   vosh_core::display_path(*path), vosh_core::os_error_text(err)));
  }
}

}  // namespace vosh_daemon
