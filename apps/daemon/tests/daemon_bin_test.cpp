// Black-box tests of the vosh-daemon binary.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
// glibc 2.36's header declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_upstream.hpp"
#include "test_support.hpp"

namespace {

using vosh_test::Client;
using vosh_test::TempDir;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// One run of the binary with a clean environment and its own HOME.
class Daemon {
 public:
  // With `stop_signals_blocked` the binary starts with SIGTERM and SIGINT
  // blocked, so that one sent right after the spawn cannot reach it before
  // its main: no program can catch a signal there.
  Daemon(const std::filesystem::path& home, std::vector<std::string> args,
         std::vector<std::string> extra_env = {}, bool stop_signals_blocked = false) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> env = {"HOME=" + home.string(), "NO_COLOR=1", "PATH=/usr/bin:/bin",
                                    "TMPDIR=" + home.string()};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), VOSH_DAEMON_BIN);
    // Blocked before the fork: the child must never run with them unblocked.
    sigset_t stop, old;
    sigemptyset(&stop);
    if (stop_signals_blocked) {
      sigaddset(&stop, SIGTERM);
      sigaddset(&stop, SIGINT);
    }
    ::pthread_sigmask(SIG_BLOCK, &stop, &old);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      for (auto& e : env) envp.push_back(e.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      ::execve(VOSH_DAEMON_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Daemon() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
    ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // Standard output up to a line holding `marker` (empty when it never comes).
  std::string wait_for(std::string_view marker) {
    while (out_text_.find(marker) == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return {};
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      out_text_.append(buf, static_cast<std::size_t>(n));
    }
    return out_text_;
  }

  void signal(int signo) { ::kill(pid_, signo); }

  // Exit status; collects the remaining output.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    exited_ = true;
    out_text_ += drain(out_);
    err_text_ += drain(err_);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& out() const { return out_text_; }
  const std::string& err() const { return err_text_; }

 private:
  static std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    // The writer has exited, so reads end at EOF (a detached grandchild holds
    // no copy: its streams are on /dev/null).
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string out_text_, err_text_;
};

// Polls until `done` holds; gives up after about 30 s.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    ::usleep(10000);
  }
  return false;
}

std::string listening_line(std::uint16_t port) {
  return "vosh-daemon listening on http://127.0.0.1:" + std::to_string(port);
}

TEST(DaemonBinary, VersionHelpAndUsageErrors) {
  TempDir home;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {{"--version"}, 0, "vosh-daemon 0.3.5\n", ""},
      {{"-V"}, 0, "vosh-daemon 0.3.5\n", ""},
      {{"--help"}, 0, "Vosh local proxy daemon", ""},
      {{"--port", "70000"}, 2, "", "error: "},
      {{"--port", "abc"}, 2, "", "error: "},
      {{"--daemonize=x"}, 2, "", "error: "},
      {{"--nope"}, 2, "", "error: "},
  };
  for (const auto& c : cases) {
    Daemon d(home.path, c.args);
    EXPECT_EQ(d.wait(), c.status) << c.args[0];
    EXPECT_TRUE(d.out().starts_with(c.out)) << d.out();
    EXPECT_TRUE(d.err().starts_with(c.err)) << d.err();
  }
  EXPECT_FALSE(std::filesystem::exists(home.path / ".vosh")) << "nothing may happen before parsing";
}

TEST(DaemonBinary, ServesWritesAFreshTokenAndShutsDownOnSigterm) {
  TempDir home;
  std::uint16_t port = vosh_test::free_port();
  std::filesystem::path token_file = home.path / ".vosh" / "socket-token";
  std::string first_token;
  {
    Daemon d(home.path, {"--port", std::to_string(port)});
    std::string out = d.wait_for(listening_line(port));
    ASSERT_FALSE(out.empty()) << d.err();
    EXPECT_NE(out.find("WARN vosh_daemon: VOSH_API_KEY not set; upstream calls will return 401"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("INFO vosh_daemon: ipc bearer token written path=" + token_file.string()),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("\x1b["), std::string::npos) << "NO_COLOR must turn colour off";

    first_token = read_file(token_file);
    EXPECT_TRUE(std::regex_match(first_token, std::regex("[0-9a-f]{64}"))) << first_token;
    EXPECT_EQ(mode_of(token_file), 0600u);
    EXPECT_EQ(mode_of(home.path / ".vosh"), 0700u);

    EXPECT_EQ(vosh_test::body_of(vosh_test::http_get(port, "/healthz", "Host: 127.0.0.1\r\n")),
              "ok");
    std::string nf = vosh_test::http_get(port, "/nope", "Host: 127.0.0.1\r\n");
    EXPECT_EQ(vosh_test::status_line(nf), "HTTP/1.1 404 Not Found");
    std::string guarded = vosh_test::http_get(port, "/v1/chat/completions",
                                              "Host: 127.0.0.1\r\nOrigin: x\r\n", "POST");
    EXPECT_EQ(vosh_test::status_line(guarded), "HTTP/1.1 403 Forbidden");

    // An idle kept-alive connection must not hold the shutdown up.
    Client idle(port);
    idle.send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    idle.read_until("ok");
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(), 0) << d.err();
    EXPECT_NE(d.out().find("SIGTERM received, shutting down"), std::string::npos);
  }
  Daemon again(home.path, {"--port", std::to_string(port)});
  ASSERT_FALSE(again.wait_for(listening_line(port)).empty()) << again.err();
  EXPECT_NE(read_file(token_file), first_token) << "a new token at every start";
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_NE(again.out().find("SIGINT received, shutting down"), std::string::npos);
}

TEST(DaemonBinary, StartOnABusyPortFailsAndLeavesTheTokenAlone) {
  TempDir home;
  std::uint16_t port = vosh_test::free_port();
  Daemon running(home.path, {"--port", std::to_string(port)});
  ASSERT_FALSE(running.wait_for(listening_line(port)).empty()) << running.err();
  std::string token = read_file(home.path / ".vosh" / "socket-token");

  Daemon second(home.path, {"--port", std::to_string(port)});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_TRUE(second.err().starts_with("Error: ")) << second.err();
  EXPECT_NE(second.err().find("Address already in use"), std::string::npos) << second.err();
  EXPECT_NE(second.err().find("\n\nCaused by:\n    "), std::string::npos) << second.err();
  EXPECT_EQ(second.out().find("listening on"), std::string::npos);
  EXPECT_EQ(read_file(home.path / ".vosh" / "socket-token"), token);

  // Detached, the start fails on the terminal before it forks, and the
  // running daemon keeps its pid file.
  std::filesystem::path pid_file = home.path / ".vosh" / "daemon.pid";
  const std::string running_pid = std::to_string(running.pid()) + "\n";
  std::ofstream(pid_file) << running_pid;
  Daemon detached(home.path, {"--daemonize", "--port", std::to_string(port)});
  EXPECT_EQ(detached.wait(), 1);
  EXPECT_TRUE(detached.err().starts_with("Error: ")) << detached.err();
  EXPECT_NE(detached.err().find("Address already in use"), std::string::npos) << detached.err();
  EXPECT_EQ(read_file(pid_file), running_pid);
  EXPECT_EQ(read_file(home.path / ".vosh" / "socket-token"), token);
  EXPECT_EQ(vosh_test::body_of(vosh_test::http_get(port, "/healthz", "Host: 127.0.0.1\r\n")), "ok");

  running.signal(SIGTERM);
  EXPECT_EQ(running.wait(), 0);
}

TEST(DaemonBinary, PortFromTheEnvironmentAndAnEmptyKeyOption) {
  TempDir home;
  std::uint16_t port = vosh_test::free_port();
  Daemon d(home.path, {"--api-key="},
           {"VOSH_DAEMON_PORT=+" + std::to_string(port), "VOSH_API_KEY=vk-from-env"});
  std::string out = d.wait_for(listening_line(port));
  ASSERT_FALSE(out.empty()) << d.err();
  EXPECT_NE(out.find("VOSH_API_KEY not set"), std::string::npos);
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

TEST(DaemonBinary, ForegroundShutdownKeepsAnotherDaemonsPidFile) {
  TempDir home;
  std::filesystem::create_directories(home.path / ".vosh");
  std::filesystem::path pid_file = home.path / ".vosh" / "daemon.pid";
  std::ofstream(pid_file) << "1\n";
  std::uint16_t port = vosh_test::free_port();
  Daemon d(home.path, {"--port", std::to_string(port)});
  ASSERT_FALSE(d.wait_for(listening_line(port)).empty()) << d.err();
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
  EXPECT_EQ(read_file(pid_file), "1\n");
}

// The id the pid file holds once the launcher has returned: it returns only
// after the detached process wrote it.
pid_t pid_written_by_launch(const std::filesystem::path& pid_file) {
  std::string content = read_file(pid_file);
  EXPECT_TRUE(std::regex_match(content, std::regex("[1-9][0-9]*\n"))) << content;
  return content.ends_with('\n') ? std::stoi(content) : 0;
}

TEST(DaemonBinary, DaemonizeDetachesWritesItsPidAndSigtermRemovesIt) {
  TempDir home;
  std::uint16_t port = vosh_test::free_port();
  std::filesystem::path pid_file = home.path / ".vosh" / "daemon.pid";
  std::filesystem::create_directories(home.path / ".vosh");
  std::ofstream(pid_file) << "123456789\nleft by an earlier run\n";
  Daemon launcher(home.path, {"--daemonize", "--port", std::to_string(port)});
  EXPECT_EQ(launcher.wait(), 0);
  EXPECT_EQ(launcher.out(), "") << "the detached process writes to /dev/null";
  // The earlier run's file is already replaced when the launcher returns.
  pid_t pid = pid_written_by_launch(pid_file);
  ASSERT_GT(pid, 0);
  EXPECT_NE(pid, launcher.pid());

  ASSERT_TRUE(eventually([&] {
    return vosh_test::body_of(vosh_test::http_get(port, "/healthz", "Host: 127.0.0.1\r\n")) == "ok";
  }));

  // Fields after the command name: state ppid pgrp session tty_nr ...
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  fields >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(tty, 0) << "no controlling terminal";
  EXPECT_NE(session, ::getsid(0)) << "a session of its own";
  EXPECT_NE(ppid, launcher.pid());

  ::kill(pid, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(pid_file); }));
  EXPECT_TRUE(eventually([&] { return !Client(port).connected(); }));
}

// Sends `signo` to `pid` and waits for its end: false when it is still
// running 30 s later (then it is killed) or was gone before the signal. A
// pidfd sees the end of a process that is no child of the test too, and keeps
// the signal from reaching a process that took over the id.
bool signal_and_wait_end(pid_t pid, int signo) {
  const int pidfd = ::pidfd_open(pid, 0);
  if (pidfd < 0) return false;
  bool ended = false;
  if (::pidfd_send_signal(pidfd, signo, nullptr, 0) == 0) {
    pollfd p{pidfd, POLLIN, 0};
    ended = ::poll(&p, 1, 30000) == 1;
  }
  if (!ended) ::pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
  ::close(pidfd);
  return ended;
}

// Whenever a stop signal comes during start-up, the daemon ends as it does
// while serving: status 0 and its pid file removed. A signal at any moment
// gives that verdict; the attempts only land it at different moments.
TEST(DaemonBinary, AStopSignalDuringADetachedStartUpRemovesThePidFile) {
  for (int signo : {SIGTERM, SIGINT}) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      SCOPED_TRACE(std::string("SIG") + sigabbrev_np(signo) + ", attempt " +
                   std::to_string(attempt));
      TempDir home;
      Daemon launcher(home.path, {"--daemonize", "--port", "0"});
      ASSERT_EQ(launcher.wait(), 0) << launcher.err();
      const std::filesystem::path pid_file = home.path / ".vosh" / "daemon.pid";
      const pid_t pid = pid_written_by_launch(pid_file);
      ASSERT_GT(pid, 0);
      ASSERT_TRUE(signal_and_wait_end(pid, signo));
      EXPECT_FALSE(std::filesystem::exists(pid_file)) << "it ended without removing its pid file";
    }
  }
}

TEST(DaemonBinary, AStopSignalDuringAForegroundStartUpIsTakenByTheServer) {
  struct Case {
    int signo;
    bool token_unwritable;
    int status;
    const char* out;  // somewhere in standard output
    const char* err;  // the start of standard error
  };
  const Case cases[] = {
      {SIGTERM, false, 0, "SIGTERM received, shutting down", ""},
      {SIGINT, false, 0, "SIGINT received, shutting down", ""},
      // A start-up that fails still reports it and exits 1, signal or not.
      {SIGTERM, true, 1, "", "Error: io: Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      SCOPED_TRACE(std::string("SIG") + sigabbrev_np(c.signo) +
                   (c.token_unwritable ? ", no token" : "") + ", attempt " +
                   std::to_string(attempt));
      TempDir home;
      if (c.token_unwritable) {
        std::filesystem::create_directories(home.path / ".vosh" / "socket-token");
      }
      // Signalled right after the spawn, long before the listening line.
      Daemon d(home.path, {"--port", "0"}, {}, /*stop_signals_blocked=*/true);
      ASSERT_TRUE(signal_and_wait_end(d.pid(), c.signo));
      EXPECT_EQ(d.wait(), c.status) << d.err();
      EXPECT_NE(d.out().find(c.out), std::string::npos) << d.out();
      EXPECT_TRUE(d.err().starts_with(c.err)) << d.err();
    }
  }
}

TEST(DaemonBinary, SigtermDuringAStreamedAnswerRefusesNewConnectionsAndFinishesTheStream) {
  TempDir home;
  vosh_test::Gate second_half;
  vosh_test::FakeUpstream up([&](vosh_test::UpstreamConn& c, const vosh_test::ReceivedRequest&) {
    c.write(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
    c.write(vosh_test::http_chunk("data: first\n\n"));
    second_half.wait();
    c.write(vosh_test::http_chunk("data: last\n\n"));
    c.write("0\r\n\r\n");
  });
  std::uint16_t port = vosh_test::free_port();
  Daemon d(home.path, {"--port", std::to_string(port), "--upstream", up.url(), "--api-key", "k"});
  ASSERT_FALSE(d.wait_for(listening_line(port)).empty()) << d.err();

  Client stream(port);
  stream.send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_NE(stream.read_until("data: first").find("data: first"), std::string::npos);

  d.signal(SIGTERM);
  EXPECT_TRUE(eventually([&] { return !Client(port).connected(); }))
      << "the port must refuse connections during the drain";
  d.signal(SIGTERM);  // a second signal changes nothing
  second_half.open();
  std::string rest = stream.read_to_eof();
  EXPECT_NE(rest.find("data: last"), std::string::npos) << rest;
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << "the stream must end normally";
  EXPECT_EQ(d.wait(), 0) << d.err();
}

TEST(DaemonBinary, AbandonedRequestsGiveBackTheirSlotsAndCloseTheirUpstreamConnections) {
  TempDir home;
  // Never answers an abandoned request: holds it until the daemon closes the connection.
  vosh_test::FakeUpstream up([](vosh_test::UpstreamConn& c, const vosh_test::ReceivedRequest& r) {
    if (r.target.ends_with("?fresh")) {
      c.write(vosh_test::http_response(200, "served"));
      return;
    }
    c.wait_for_peer_close();
  });
  std::uint16_t port = vosh_test::free_port();
  Daemon d(home.path, {"--port", std::to_string(port), "--upstream", up.url(), "--api-key", "k"});
  ASSERT_FALSE(d.wait_for(listening_line(port)).empty()) << d.err();
  const std::string token = read_file(home.path / ".vosh" / "socket-token");
  auto metrics = [&] {
    std::string raw = vosh_test::http_get(
        port, "/api/metrics", "Host: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n");
    return nlohmann::json::parse(vosh_test::body_of(raw), nullptr, false);
  };

  constexpr int kAbandoned = 32;
  {
    std::vector<std::unique_ptr<Client>> tools;
    for (int i = 0; i < kAbandoned; ++i) {
      tools.push_back(std::make_unique<Client>(port));
      tools.back()->send(
          "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
    }
    ASSERT_TRUE(up.wait_requests(kAbandoned));
  }  // every tool closes its connection before any head came

  EXPECT_TRUE(up.wait_closed(kAbandoned)) << "each abandoned upstream request must be closed";
  EXPECT_TRUE(eventually([&] {
    auto m = metrics();
    return m.is_object() && m["in_flight"] == 0 && m["requests_err"] == kAbandoned;
  })) << metrics().dump();
  Client fresh_tool(port);
  fresh_tool.send(
      "POST /v1/chat/completions?fresh HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n{}");
  std::string fresh = fresh_tool.read_to_eof();
  EXPECT_TRUE(fresh.starts_with("HTTP/1.1 200 ")) << fresh;
  EXPECT_EQ(vosh_test::body_of(fresh), "served");
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0);
}

}  // namespace
