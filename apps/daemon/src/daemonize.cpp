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

}  // namespace

vosh_core::Result<void> detach_to_background(const std::filesystem::path& pid_file) {
  pid_t pid = ::fork();
  if (pid < 0) return vosh_core::fail(named_os_error(errno));
  if (pid > 0) ::_exit(0);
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
