#include "daemonize.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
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

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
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

// The detached side's end of the launcher's pipe, until a report is sent.
int report_fd = -1;

constexpr char STARTED = '0';
constexpr char FAILED = '1';

bool send_report(char outcome, std::string_view text) {
  if (report_fd < 0) return false;
  // A launcher stopped by Ctrl-C must not take the daemon with it; the
  // daemon's sockets ignore SIGPIPE the same way.
  (void)::signal(SIGPIPE, SIG_IGN);
  std::string message(1, outcome);
  message += text;
  (void)write_all(report_fd, message);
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

vosh_core::Result<void> detach_to_background(const std::filesystem::path& pid_file) {
  // The launcher returns once the detached process can be used (pid file
  // and token written, port bound, recovery done), with its outcome as its
  // status, so a script that acts right after the launch finds it ready and
  // a failed start is never reported as success.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return vosh_core::fail(named_os_error(errno));
  // Started with a standard stream closed, an end could sit where /dev/null
  // goes below; above them it stays itself.
  for (int& end : ready) {
    if (end > STDERR_FILENO) continue;
    int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      int err = errno;
      ::close(ready[0]);
      ::close(ready[1]);
      return vosh_core::fail(named_os_error(err));
    }
    ::close(end);
    end = moved;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    return vosh_core::fail(named_os_error(err));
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
  // From here every failure reaches the launcher through the pipe.
  report_fd = ready[1];
  if (::setsid() < 0) return vosh_core::fail(named_os_error(errno));
  pid = ::fork();
  if (pid < 0) return vosh_core::fail(named_os_error(errno));
  if (pid > 0) ::_exit(0);
  ::umask(022);
  if (::chdir("/") != 0) return vosh_core::fail(named_os_error(errno));
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return vosh_core::fail(vosh_core::VoshError::last_os_error());
  (void)::dup2(null_fd, STDIN_FILENO);
  (void)::dup2(null_fd, STDOUT_FILENO);
  (void)::dup2(null_fd, STDERR_FILENO);
  if (null_fd > STDERR_FILENO) ::close(null_fd);
  return write_pid(pid_file);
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
