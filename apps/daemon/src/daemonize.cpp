#include "daemonize.hpp"

#include <fcntl.h>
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

namespace vosh_daemon {

namespace {

// "EAGAIN: Resource temporarily unavailable".
vosh_core::VoshError named_os_error(int err) {
  const char* name = strerrorname_np(err);
  return vosh_core::VoshError::io_custom(
      static_cast<std::errc>(err),
      fmt::format("{}: {}", name ? name : std::to_string(err).c_str(), std::strerror(err)));
}

vosh_core::Result<void> write_pid(const std::filesystem::path& pid_file) {
  int fd = ::open(pid_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return vosh_core::fail(vosh_core::VoshError::last_os_error());
  std::string text = fmt::format("{}\n", ::getpid());
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto e = vosh_core::VoshError::last_os_error();
      ::close(fd);
      return vosh_core::fail(std::move(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return vosh_core::fail(vosh_core::VoshError::last_os_error());
  return {};
}

// Returns when the other end of `fd` is closed: by the detached process once
// its pid file is written, or by any process holding it as it exits.
void wait_for_close(int fd) {
  char byte;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

vosh_core::Result<void> detach_to_background(const std::filesystem::path& pid_file) {
  // The launcher returns once the pid file names the detached process, so a
  // script that signals that id right after the launch never reads a pid file
  // of an earlier run, or none.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return vosh_core::fail(named_os_error(errno));
  // Started with a standard stream closed, an end could sit where /dev/null
  // goes below; above them it stays itself.
  for (int& end : ready) {
    if (end > STDERR_FILENO) continue;
    int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return vosh_core::fail(named_os_error(errno));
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
    wait_for_close(ready[0]);
    ::_exit(0);
  }
  ::close(ready[0]);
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
  auto written = write_pid(pid_file);
  if (null_fd > STDERR_FILENO) ::close(null_fd);
  ::close(ready[1]);
  return written;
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
