// Black-box tests of the vosh-daemon binary.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
// glibc 2.36's header declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_upstream.hpp"
#include "test_support.hpp"
#include "vosh_core/paths.hpp"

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
    // An extra variable replaces a default of the same name.
    for (const auto& extra : extra_env) {
      const std::string name = extra.substr(0, extra.find('=') + 1);
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(extra);
    }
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

  // wait(), but one still running 30 s later is killed first, so a start
  // that should have failed and serves instead fails the test, not hangs it.
  int wait_or_kill() {
    const int pidfd = ::pidfd_open(pid_, 0);
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) ::kill(pid_, SIGKILL);
      ::close(pidfd);
    }
    return wait();
  }

  // Whether the process is still running (it is not reaped by this).
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }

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

// A port that another program holds (here a daemon of another data
// directory): the start fails before it writes a token or a pid file.
TEST(DaemonBinary, StartOnABusyPortFailsAndLeavesTheTokenAlone) {
  TempDir home, other_home;
  std::uint16_t port = vosh_test::free_port();
  Daemon running(home.path, {"--port", std::to_string(port)});
  ASSERT_FALSE(running.wait_for(listening_line(port)).empty()) << running.err();
  std::string token = read_file(home.path / ".vosh" / "socket-token");

  const std::string busy = fmt::format(
      "Error: could not listen on 127.0.0.1:{}\n\nCaused by:\n    io: Address already in use "
      "(os error 98)\n",
      port);
  Daemon second(other_home.path, {"--port", std::to_string(port)});
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.err(), busy);
  EXPECT_EQ(second.out().find("listening on"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(other_home.path / ".vosh" / "socket-token"));

  // Detached, the start fails on the terminal before it forks.
  Daemon detached(other_home.path, {"--daemonize", "--port", std::to_string(port)});
  EXPECT_EQ(detached.wait(), 1);
  EXPECT_EQ(detached.err(), busy);
  EXPECT_FALSE(std::filesystem::exists(other_home.path / ".vosh" / "daemon.pid"));
  EXPECT_FALSE(std::filesystem::exists(other_home.path / ".vosh" / "socket-token"));
  EXPECT_EQ(read_file(home.path / ".vosh" / "socket-token"), token);
  EXPECT_EQ(vosh_test::body_of(vosh_test::http_get(port, "/healthz", "Host: 127.0.0.1\r\n")), "ok");

  running.signal(SIGTERM);
  EXPECT_EQ(running.wait(), 0);
}

// An upstream the forwarding client cannot use ends the start before anything else
// happens, and a password in it shows nowhere: raw "/", "?" and "#" cut the user
// information short, so where it ends is not known.
TEST(DaemonBinary, AnUpstreamThatCannotBeUsedIsRefusedWithoutShowingItsPassword) {
  TempDir home;
  const std::uint16_t daemon_port = vosh_test::free_port();
  const std::string port = std::to_string(daemon_port);
  const std::string hint =
      "; a '/', '?', '#' or '@' in a user name or password is written percent-encoded (%2F, "
      "%3F, %23, %40)";
  auto refused = [&](const std::string& shown, const std::string& why) {
    return fmt::format("Error: invalid value '{}' for '--upstream <UPSTREAM>': invalid URL: {}\n",
                       shown, why);
  };
  struct Case {
    std::string upstream;
    std::vector<std::string> more_args;
    std::string error;
  } cases[] = {
      {"http://user:pa/s3cret@127.0.0.1:" + port,
       {},
       refused("http://***@127.0.0.1:" + port, "invalid port" + hint)},
      {"http://user:pa?s3cret@127.0.0.1:" + port,
       {"--daemonize"},
       refused("http://***@127.0.0.1:" + port, "invalid port" + hint)},
      {"http://user:12#s3cret@127.0.0.1:" + port + "/base",
       {},
       refused("http://***@127.0.0.1:" + port + "/base", "\"@\" after the host" + hint)},
      {"127.0.0.1:" + port, {}, refused("127.0.0.1:" + port, "missing scheme")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.upstream);
    std::vector<std::string> args = {"--port", port, "--upstream", c.upstream, "--api-key", "k"};
    args.insert(args.end(), c.more_args.begin(), c.more_args.end());
    Daemon d(home.path, args);
    EXPECT_EQ(d.wait_or_kill(), 1);
    EXPECT_EQ(d.err(), c.error);
    EXPECT_EQ(d.out(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(home.path / ".vosh"))
      << "nothing may happen before the check";

  // Written percent-encoded, the same password is taken and still shown as ***.
  const std::uint16_t dead = vosh_test::free_port();
  Daemon d(home.path,
           {"--port", port, "--upstream", fmt::format("http://user:pa%2Fs3cret@127.0.0.1:{}", dead),
            "--api-key", "k"});
  ASSERT_FALSE(d.wait_for(listening_line(daemon_port)).empty()) << d.err();
  Client tool(daemon_port);
  tool.send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n{}");
  const std::string answer = tool.read_to_eof();
  EXPECT_NE(answer.find(fmt::format("send to http://***@127.0.0.1:{}/v1/chat/completions", dead)),
            std::string::npos)
      << answer;
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(), 0) << d.err();
  for (const std::string& shown : {answer, d.out(), d.err()}) {
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
  }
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

// A signal set of a process or thread ("SigIgn", "SigBlk", "ShdPnd", ...)
// from its /proc status file.
std::uint64_t signals_in(const std::filesystem::path& status_file, std::string_view field) {
  const std::string status = read_file(status_file);
  std::smatch m;
  const std::regex re(std::string(field) + ":\\s*([0-9a-f]+)");
  return std::regex_search(status, m, re) ? std::stoull(m[1].str(), nullptr, 16) : ~0ull;
}
std::uint64_t signals_of(pid_t pid, std::string_view field) {
  return signals_in("/proc/" + std::to_string(pid) + "/status", field);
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
  // What every program it starts inherits: SIGPIPE as it was started with.
  const std::uint64_t pipe_bit = 1ull << (SIGPIPE - 1);
  EXPECT_EQ(signals_of(pid, "SigIgn") & pipe_bit, signals_of(::getpid(), "SigIgn") & pipe_bit);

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

// A FIFO in the place of a file that start-up reads: the daemon is held at
// that read until release(), a known point to act at.
class HeldRead {
 public:
  explicit HeldRead(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::create_directories(path_.parent_path());
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  }
  ~HeldRead() { release(); }
  // True once the daemon has opened it (a writer that does not wait finds a
  // reader only then); gives up after about 30 s.
  bool wait_for_reader() {
    return eventually([&] {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd_ >= 0;
    });
  }
  // The reader gets `text`, then the end of the file.
  void release(std::string_view text = "") {
    if (fd_ < 0) return;
    EXPECT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd_);
    fd_ = -1;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The "SigBlk" mask of a running process, in hex.
std::string blocked_signals_of(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  static const std::regex re("SigBlk:\\s*([0-9a-f]+)");
  return std::regex_search(status, m, re) ? m[1].str() : std::string("none");
}

// Start-up held in its recovery (the journal a FIFO) while a stop signal
// comes: the daemon finishes starting and then stops cleanly.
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
      {SIGTERM, true, 1, "", "Error: could not write the socket token "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("SIG") + sigabbrev_np(c.signo) +
                 (c.token_unwritable ? ", no token" : ""));
    TempDir home;
    if (c.token_unwritable) {
      std::filesystem::create_directories(home.path / ".vosh" / "socket-token");
    }
    HeldRead journal(home.path / ".vosh" / "install-journal.json");
    Daemon d(home.path, {"--port", "0"});
    ASSERT_TRUE(journal.wait_for_reader()) << d.err();
    d.signal(c.signo);
    journal.release();
    EXPECT_EQ(d.wait(), c.status) << d.err();
    EXPECT_NE(d.out().find(c.out), std::string::npos) << d.out();
    EXPECT_TRUE(d.err().starts_with(c.err)) << d.err();
  }
}

// Detached and held in its recovery: the launcher is still waiting, with
// nothing blocked, so Ctrl-C ends it; the daemon, signalled there, finishes
// starting and then stops cleanly, pid file removed.
TEST(DaemonBinary, ADetachedStartUpHeldInRecoveryKeepsItsLauncherWaitingAndTakesAStopSignal) {
  TempDir home;
  const std::filesystem::path pid_file = home.path / ".vosh" / "daemon.pid";
  HeldRead journal(home.path / ".vosh" / "install-journal.json");
  Daemon launcher(home.path, {"--daemonize", "--port", "0"});
  ASSERT_TRUE(journal.wait_for_reader()) << launcher.err();
  const pid_t pid = pid_written_by_launch(pid_file);
  ASSERT_GT(pid, 0);

  EXPECT_TRUE(launcher.running()) << "the launcher must wait until the daemon can be used";
  EXPECT_EQ(blocked_signals_of(launcher.pid()), "0000000000000000");
  launcher.signal(SIGINT);
  EXPECT_EQ(launcher.wait(), 128 + SIGINT);

  const int pidfd = ::pidfd_open(pid, 0);
  ASSERT_GE(pidfd, 0);
  ASSERT_EQ(::pidfd_send_signal(pidfd, SIGTERM, nullptr, 0), 0);
  journal.release();
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 30000), 1) << "the daemon must end after its start-up";
  ::close(pidfd);
  EXPECT_FALSE(std::filesystem::exists(pid_file)) << "it ended without removing its pid file";
}

// One control request with the token; the whole raw response.
std::string api_request(std::uint16_t port, const std::string& token, std::string_view method,
                        std::string_view path, std::string_view body = {}) {
  Client c(port);
  if (!c.connected()) return {};
  c.send(fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, path, token, body.size(), body));
  return c.read_to_eof();
}

// A detached daemon whose batch of codex then kimi is held with codex wired
// and journaled: the test holds the manifest's writer lock, which the batch
// waits for to store codex's receipt, and then stops the daemon there.
class HeldBatch {
 public:
  explicit HeldBatch(const std::filesystem::path& home) : home_(home) {
    std::filesystem::create_directories(home_ / ".kimi");
    std::ofstream(home_ / ".kimi" / "config.toml") << "# mine\n";
    Daemon launcher(home_, {"--daemonize", "--port", std::to_string(port_)});
    EXPECT_EQ(launcher.wait(), 0) << launcher.err();
    pid_ = pid_written_by_launch(home_ / ".vosh" / "daemon.pid");
    token_ = read_file(home_ / ".vosh" / "socket-token");
    // Usable as soon as the launcher has returned.
    EXPECT_EQ(vosh_test::status_line(api_request(port_, token_, "GET", "/api/status")),
              "HTTP/1.1 200 OK");

    lock_fd_ = ::open((home_ / ".vosh" / "manifest.json.lock").c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lock_fd_, LOCK_EX), 0);
    batch_ = std::make_unique<Client>(port_);
    batch_->send(fmt::format(
        "POST /api/tools/connect-batch HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
        "{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        token_, std::string_view(kBatch).size(), kBatch));
    held_ = eventually([&] {
      return read_file(journal()).find("\"codex\"") != std::string::npos &&
             std::filesystem::exists(codex_config());
    });
    EXPECT_TRUE(held_) << "the batch never reached codex's receipt";
    ::kill(pid_, SIGSTOP);
    EXPECT_TRUE(eventually([&] { return process_state(pid_) == "T"; }));
  }
  ~HeldBatch() {
    release_lock();
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }

  void release_lock() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
  }
  // Lets the batch go on; its raw response.
  std::string resume() {
    release_lock();
    ::kill(pid_, SIGCONT);
    return batch_->read_to_eof();
  }
  // Stops the daemon for good, as a crash would; true once it has gone.
  bool crash() {
    const bool ended = signal_and_wait_end(pid_, SIGKILL);
    release_lock();
    pid_ = -1;
    return ended;
  }
  // SIGTERM; true once it has ended.
  bool stop() {
    const bool ended = signal_and_wait_end(pid_, SIGTERM);
    pid_ = -1;
    return ended;
  }

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  std::filesystem::path journal() const { return home_ / ".vosh" / "install-journal.json"; }
  std::filesystem::path codex_config() const { return home_ / ".codex" / "config.toml"; }
  std::filesystem::path kimi_config() const { return home_ / ".kimi" / "config.toml"; }

 private:
  static constexpr const char* kBatch = R"({"tool_ids":["codex","kimi"]})";
  static std::string process_state(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos ? std::string() : stat.substr(close + 2, 1);
  }

  std::filesystem::path home_;
  std::uint16_t port_ = vosh_test::free_port();
  pid_t pid_ = -1;
  std::string token_;
  int lock_fd_ = -1;
  std::unique_ptr<Client> batch_;
  bool held_ = false;
};

// A second daemon on the same data directory, in the foreground or detached,
// on the first one's port or another, stops before it touches anything: the
// first one's batch, held half done, ends with both tools wired.
TEST(DaemonBinary, ASecondDaemonOnTheSameDataDirectoryStopsBeforeTouchingIt) {
  TempDir home;
  HeldBatch first(home.path);
  const std::string port = std::to_string(first.port());
  const std::filesystem::path vosh = home.path / ".vosh";
  const std::string journal = read_file(first.journal());
  const std::string codex = read_file(first.codex_config());
  const std::string pid_file = read_file(vosh / "daemon.pid");
  const std::string expected_error = fmt::format(
      "Error: resource busy: another vosh-daemon (pid {}) is already running on the "
      "data directory {}\n",
      first.pid(), vosh.string());

  const std::vector<std::vector<std::string>> second_starts = {
      {"--port", port},
      {"--port", "0"},
      {"--daemonize", "--port", port},
      {"--daemonize", "--port", "0"},
  };
  for (const auto& args : second_starts) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    Daemon second(home.path, args);
    EXPECT_EQ(second.wait_or_kill(), 1);
    EXPECT_EQ(second.err(), expected_error);
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(read_file(first.journal()), journal);
    EXPECT_EQ(read_file(first.codex_config()), codex);
    EXPECT_EQ(read_file(vosh / "socket-token"), first.token());
    EXPECT_EQ(read_file(vosh / "daemon.pid"), pid_file);
  }

  const std::string batch = first.resume();
  ASSERT_EQ(vosh_test::status_line(batch), "HTTP/1.1 200 OK") << batch;
  EXPECT_EQ(nlohmann::json::parse(vosh_test::body_of(batch))["installed"].size(), 2u) << batch;
  auto tools = nlohmann::json::parse(
      vosh_test::body_of(api_request(first.port(), first.token(), "GET", "/api/tools")), nullptr,
      false);
  std::map<std::string, std::string> status;
  for (const auto& t : tools) status[t["id"]] = t["status"];
  EXPECT_EQ(status["codex"], "routed") << tools;
  EXPECT_EQ(status["kimi"], "routed") << tools;

  const std::string reset = api_request(first.port(), first.token(), "POST", "/api/tools/reset");
  EXPECT_EQ(vosh_test::status_line(reset), "HTTP/1.1 200 OK") << reset;
  EXPECT_EQ(read_file(first.kimi_config()), "# mine\n");
  EXPECT_FALSE(std::filesystem::exists(first.codex_config()));
  EXPECT_TRUE(first.stop());
}

// The lock dies with its daemon: the next start recovers what a crash
// interrupted, as before.
TEST(DaemonBinary, AStartAfterACrashMidBatchUndoesTheInterruptedInstall) {
  TempDir home;
  HeldBatch first(home.path);
  const std::uint16_t port = first.port();
  ASSERT_NE(read_file(first.codex_config()), "");
  ASSERT_TRUE(first.crash());

  Daemon next(home.path, {"--port", std::to_string(port)});
  std::string out = next.wait_for(listening_line(port));
  ASSERT_FALSE(out.empty()) << next.err();
  EXPECT_NE(out.find("install interrupted by a crash undone tool=codex"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(first.codex_config()));
  EXPECT_EQ(read_file(first.kimi_config()), "# mine\n");
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(), 0) << next.err();
}

// Each restart on one HOME: the token file the launcher leaves behind is
// already the new daemon's.
TEST(DaemonBinary, ADetachedStartIsUsableWhenItsLauncherReturns) {
  TempDir home;
  const std::uint16_t port = vosh_test::free_port();
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Daemon launcher(home.path, {"--daemonize", "--port", std::to_string(port)});
    ASSERT_EQ(launcher.wait(), 0) << launcher.err();
    const std::string token = read_file(home.path / ".vosh" / "socket-token");
    EXPECT_EQ(vosh_test::status_line(api_request(port, token, "GET", "/api/status")),
              "HTTP/1.1 200 OK");
    ASSERT_TRUE(
        signal_and_wait_end(pid_written_by_launch(home.path / ".vosh" / "daemon.pid"), SIGTERM));
  }
}

// A detached start that fails says so on the launcher's terminal, with
// status 1, naming the file and the step, and leaves no pid file of its own
// nor the unused token's temporary file.
TEST(DaemonBinary, AFailedDetachedStartIsReportedByItsLauncher) {
  struct Case {
    const char* blocked;  // a directory where start-up writes this file
    const char* step;
  };
  const Case cases[] = {
      {"daemon.pid", "could not write the pid file"},
      {"socket-token", "could not write the socket token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    TempDir home;
    const std::filesystem::path vosh = home.path / ".vosh";
    std::filesystem::create_directories(vosh / c.blocked);
    Daemon launcher(home.path, {"--daemonize", "--port", "0"});
    EXPECT_EQ(launcher.wait(), 1);
    EXPECT_EQ(launcher.err(),
              fmt::format("Error: {} {}\n\nCaused by:\n    io: Is a directory (os error 21)\n",
                          c.step, (vosh / c.blocked).string()));
    EXPECT_FALSE(std::filesystem::is_regular_file(vosh / "daemon.pid"));
    for (const auto& e : std::filesystem::directory_iterator(vosh))
      EXPECT_FALSE(vosh_core::is_socket_token_temp_name(e.path().filename().string())) << e.path();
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

// The bits of SIGINT and SIGTERM in a /proc signal set.
constexpr std::uint64_t kStopBits = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));

// A request forwarded on the first connection runs on the first context,
// whose thread then starts the resolver's own. With the drain held by a
// stream, every thread but the one that takes them still has the stop
// signals blocked, so none can end the process by their default action,
// whichever thread they reach; the later signals change nothing.
TEST(DaemonBinary, LaterStopSignalsAfterAForwardedRequestChangeNothing) {
  TempDir home;
  vosh_test::Gate rest_of_stream;
  vosh_test::FakeUpstream up([&](vosh_test::UpstreamConn& c, const vosh_test::ReceivedRequest& r) {
    if (!r.target.ends_with("?held")) {
      c.write(vosh_test::http_response(200, "served"));
      return;
    }
    c.write(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
    c.write(vosh_test::http_chunk("data: first\n\n"));
    rest_of_stream.wait();
    c.write(vosh_test::http_chunk("data: last\n\n"));
    c.write("0\r\n\r\n");
  });
  const std::uint16_t port = vosh_test::free_port();
  Daemon d(home.path, {"--port", std::to_string(port), "--upstream", up.url(), "--api-key", "k"});
  ASSERT_FALSE(d.wait_for(listening_line(port)).empty()) << d.err();

  Client first(port);
  first.send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n{}");
  EXPECT_EQ(vosh_test::body_of(first.read_to_eof()), "served");
  Client stream(port);
  stream.send(
      "POST /v1/chat/completions?held HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_NE(stream.read_until("data: first").find("data: first"), std::string::npos);

  d.signal(SIGTERM);
  ASSERT_TRUE(eventually([&] { return !Client(port).connected(); })) << "the drain never began";
  int takers = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(d.pid()) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks)) {
    std::string name = read_file(t.path() / "comm");
    if (name == "vosh-signals\n") {
      ++takers;
      continue;
    }
    EXPECT_EQ(signals_in(t.path() / "status", "SigBlk") & kStopBits, kStopBits)
        << "thread " << t.path().filename() << " " << name;
  }
  EXPECT_EQ(takers, 1) << "one thread takes the stop signals";
  d.signal(SIGTERM);
  d.signal(SIGINT);
  EXPECT_TRUE(eventually([&] { return signals_of(d.pid(), "ShdPnd") == 0; }))
      << "the later signals must be taken, not left pending";

  rest_of_stream.open();
  const std::string rest = stream.read_to_eof();
  EXPECT_NE(rest.find("data: last"), std::string::npos) << rest;
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << "the stream must end normally";
  EXPECT_EQ(d.wait(), 0) << d.err();
  const std::string& out = d.out();
  const auto stop_line = out.find("received, shutting down");
  ASSERT_NE(stop_line, std::string::npos) << out;
  EXPECT_EQ(out.find("received, shutting down", stop_line + 1), std::string::npos)
      << "only the first signal stops the daemon: " << out;
}

// A refused start names the pid the kernel gives as the holder of the
// running daemon's lock, foreground or detached: never the process a stale
// pid file names. Removing daemon.lock still keeps a second daemon out; the
// refusal then names no pid.
TEST(DaemonBinary, ARefusedStartNamesOnlyTheRunningDaemonsPid) {
  struct Case {
    bool detached;
    bool lock_file_removed;
  };
  const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", c.detached ? "detached" : "foreground",
                             c.lock_file_removed ? ", daemon.lock removed" : ""));
    TempDir home;
    const std::filesystem::path vosh = home.path / ".vosh";
    const std::uint16_t port = vosh_test::free_port();
    std::optional<Daemon> foreground;
    pid_t holder = 0;
    if (c.detached) {
      Daemon launcher(home.path, {"--daemonize", "--port", std::to_string(port)});
      ASSERT_EQ(launcher.wait(), 0) << launcher.err();
      holder = pid_written_by_launch(vosh / "daemon.pid");
    } else {
      foreground.emplace(home.path, std::vector<std::string>{"--port", std::to_string(port)});
      ASSERT_FALSE(foreground->wait_for(listening_line(port)).empty()) << foreground->err();
      holder = foreground->pid();
      // What a SIGKILLed detached daemon leaves once its number is reused:
      // a pid file naming a live process that is no daemon.
      std::ofstream(vosh / "daemon.pid") << ::getpid() << "\n";
    }
    if (c.lock_file_removed) {
      ASSERT_TRUE(std::filesystem::remove(vosh / "daemon.lock"));
    }
    const std::string token = read_file(vosh / "socket-token");
    const std::string expected = fmt::format(
        "Error: resource busy: another vosh-daemon{} is already running on the data directory "
        "{}\n",
        c.lock_file_removed ? std::string() : fmt::format(" (pid {})", holder), vosh.string());
    const std::vector<std::vector<std::string>> second_starts = {{"--port", "0"},
                                                                 {"--daemonize", "--port", "0"}};
    for (const auto& args : second_starts) {
      Daemon second(home.path, args);
      EXPECT_EQ(second.wait_or_kill(), 1) << args[0];
      EXPECT_EQ(second.err(), expected) << args[0];
    }
    EXPECT_EQ(read_file(vosh / "socket-token"), token);
    EXPECT_EQ(vosh_test::status_line(api_request(port, token, "GET", "/api/status")),
              "HTTP/1.1 200 OK");
    if (c.detached) {
      EXPECT_TRUE(signal_and_wait_end(holder, SIGTERM));
    } else {
      foreground->signal(SIGTERM);
      EXPECT_EQ(foreground->wait(), 0);
    }
  }
}

// Two HOMEs whose stores cannot live in ~/.vosh fall back to one temporary
// directory: one daemon holds the shared fallback store, the other gets a
// store of its own, and neither sees or undoes the other's wiring.
TEST(DaemonBinary, DaemonsFallingBackToOneTemporaryDirectoryShareNoStore) {
  TempDir tmp;
  struct Side {
    TempDir home;
    std::uint16_t port = vosh_test::free_port();
    std::unique_ptr<Daemon> daemon;
    std::string token;
    std::filesystem::path kimi() const { return home.path / ".kimi" / "config.toml"; }
    std::string kimi_status() const {
      auto tools = nlohmann::json::parse(
          vosh_test::body_of(api_request(port, token, "GET", "/api/tools")), nullptr, false);
      for (const auto& t : tools)
        if (t.is_object() && t["id"] == "kimi") return t["status"];
      return "none";
    }
  };
  Side a, b;
  for (Side* s : {&a, &b}) {
    std::filesystem::create_directories(s->home.path / ".vosh");
    std::ofstream(s->home.path / ".vosh" / "backups") << "not a directory";
    std::filesystem::create_directories(s->kimi().parent_path());
    std::ofstream(s->kimi()) << "# mine\n";
    s->daemon = std::make_unique<Daemon>(
        s->home.path, std::vector<std::string>{"--port", std::to_string(s->port)},
        std::vector<std::string>{"TMPDIR=" + tmp.path.string()});
    ASSERT_FALSE(s->daemon->wait_for(listening_line(s->port)).empty()) << s->daemon->err();
    EXPECT_NE(s->daemon->out().find("manifest store unavailable"), std::string::npos);
    s->token = read_file(s->home.path / ".vosh" / "socket-token");
  }
  const std::string connected = api_request(a.port, a.token, "POST", "/api/tools/kimi/connect");
  ASSERT_EQ(vosh_test::status_line(connected), "HTTP/1.1 200 OK") << connected;
  const std::string wired = read_file(a.kimi());
  ASSERT_NE(wired, "# mine\n");
  EXPECT_EQ(a.kimi_status(), "routed");
  EXPECT_EQ(b.kimi_status(), "unconfigured") << "b must not see a's receipt";

  const std::string reset = api_request(b.port, b.token, "POST", "/api/tools/reset");
  EXPECT_EQ(vosh_test::status_line(reset), "HTTP/1.1 200 OK") << reset;
  EXPECT_EQ(read_file(a.kimi()), wired) << "b's reset must not undo a's wiring";
  EXPECT_EQ(read_file(b.kimi()), "# mine\n");
  EXPECT_EQ(a.kimi_status(), "routed");
  std::vector<std::string> stores;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path))
    stores.push_back(e.path().filename().string());
  std::sort(stores.begin(), stores.end());
  // The shared one and one of its own.
  ASSERT_EQ(stores.size(), 2u) << fmt::format("{}", fmt::join(stores, " "));
  EXPECT_EQ(stores[0], "vosh-daemon-fallback");
  EXPECT_TRUE(std::regex_match(stores[1], std::regex("vosh-daemon-fallback-[0-9a-f]{64}")))
      << stores[1];

  for (Side* s : {&a, &b}) {
    s->daemon->signal(SIGTERM);
    EXPECT_EQ(s->daemon->wait(), 0) << s->daemon->err();
  }
}

}  // namespace
