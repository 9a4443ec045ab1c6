#pragma once

// Loopback clients, temporary homes and an in-process server for the
// daemon's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "router.hpp"
#include "server.hpp"

namespace vosh_test {

// A fresh directory removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vosh-daemon-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
};

// Points HOME at a temporary directory for the test's own process.
struct ScopedHome {
  TempDir dir;
  std::optional<std::string> old;
  ScopedHome() {
    if (const char* h = std::getenv("HOME")) old = h;
    ::setenv("HOME", dir.path.c_str(), 1);
  }
  ~ScopedHome() {
    if (old) {
      ::setenv("HOME", old->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::filesystem::path vosh() const { return dir.path / ".vosh"; }
};

// A blocking loopback connection; reads give up after 30 s so a broken
// server fails the test instead of hanging it.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until `marker` has arrived (or EOF); returns everything read so far
  // and keeps nothing back.
  std::string read_until(std::string_view marker) {
    while (buffer_.find(marker) == std::string::npos) {
      if (!fill()) break;
    }
    return std::exchange(buffer_, {});
  }

  std::string read_to_eof() {
    while (fill()) {
    }
    return std::exchange(buffer_, {});
  }

  // Closes with a reset instead of a FIN: from then on the server's writes fail instead
  // of landing in a buffer nobody reads.
  void reset() {
    linger at_once{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    ::close(fd_);
    fd_ = -1;
  }

  // Whether the peer closed the connection (EOF or reset) before sending more; false when
  // the read gives up.
  bool closed_by_peer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  bool fill() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// One request with "Connection: close"; the whole raw response.
inline std::string http_get(std::uint16_t port, std::string_view path,
                            std::string extra_headers = "", std::string_view method = "GET") {
  Client c(port);
  if (!c.connected()) return {};
  c.send(std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n" + extra_headers +
         "Connection: close\r\n\r\n");
  return c.read_to_eof();
}

inline std::string status_line(const std::string& response) {
  return response.substr(0, response.find("\r\n"));
}

inline std::string body_of(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : response.substr(p + 4);
}

// A port that was free a moment ago.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A Server on 127.0.0.1 with an OS-chosen port, run by two threads.
class RunningServer {
 public:
  explicit RunningServer(vosh_daemon::Router router, vosh_daemon::ServerOptions options = {})
      : work_(boost::asio::make_work_guard(ioc_)) {
    auto acceptor = vosh_daemon::bind_loopback(ioc_, 0);
    server_ = std::make_shared<vosh_daemon::Server>(
        ioc_, std::move(*acceptor), std::make_shared<const vosh_daemon::Router>(std::move(router)),
        options);
    server_->start();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~RunningServer() {
    drain();
    wait_drained();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return server_->port(); }
  boost::asio::io_context& ioc() { return ioc_; }
  void drain() { server_->drain(); }
  void wait_drained() { start_wait_drained().wait(); }
  std::shared_future<void> start_wait_drained() {
    if (!drained_.valid()) {
      auto p = std::make_shared<std::promise<void>>();
      drained_ = p->get_future().share();
      boost::asio::co_spawn(ioc_, server_->wait_drained(),
                            [p](std::exception_ptr) { p->set_value(); });
    }
    return drained_;
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<vosh_daemon::Server> server_;
  std::vector<std::thread> threads_;
  std::shared_future<void> drained_;
};

}  // namespace vosh_test
