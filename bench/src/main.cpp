// vosh-bench: measures what the daemon's data plane adds to a model request,
// next to a direct call and to nginx and HAProxy as plain reverse proxies.
//
//   vosh-bench upstream [--events N] [--gap-us US]
//   vosh-bench load --port P [--sse | --bulk] [--body BYTES] [--concurrency N] [--requests N]
//                   [--warmup N] [--threads N]
//   vosh-bench run --daemon BIN [--nginx BIN] [--haproxy BIN] [--readme FILE] [--rounds N]
//                  [--quick] [--note TEXT]

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace vosh_bench {
namespace {

// write_readme looks for these exact strings. If they change, the block in an existing readme is
// no longer found and a second results section is appended.
const char* const RESULTS_BEGIN = "<!-- bench-results:begin -->";
const char* const RESULTS_END = "<!-- bench-results:end -->";

// Thrown rather than exiting so the children are stopped on the way out.
[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error(what);
}

// A child process, ended with SIGTERM and reaped when this goes away.
class Child {
 public:
  Child() = default;
  // Two copies would signal and reap the same pid and close the same stream twice.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // stdout_path empty: standard output goes to a pipe readable with read_line().
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& unset_env,
             const std::vector<std::pair<std::string, std::string>>& set_env,
             const std::string& stdout_path) {
    // Expects that no child is held: the pid and the stream are overwritten, so a retry has to
    // call stop() first.
    int pipefd[2] = {-1, -1};
    if (stdout_path.empty() && ::pipe(pipefd) != 0) die("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
      // With the pipe, only standard output is redirected and error messages still reach the
      // terminal. With a file, both streams go there, and opening it with "w" leaves only the
      // latest attempt's output in the log.
      if (stdout_path.empty()) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
      } else {
        std::FILE* f = std::fopen(stdout_path.c_str(), "w");
        if (f) {
          ::dup2(::fileno(f), 1);
          ::dup2(::fileno(f), 2);
        }
      }
      // Runs after the fork, so the parent's environment is untouched. Unsetting comes first, so a
      // name in both lists ends up set.
      for (const auto& name : unset_env) ::unsetenv(name.c_str());
      for (const auto& [k, v] : set_env) ::setenv(k.c_str(), v.c_str(), 1);
      // execv wants a null-terminated array of mutable pointers. It does not search PATH, so the
      // first argument must be a path to the binary.
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      // Reached only when execv fails. The message lands in the log that die() later prints, and
      // _exit ends the copy without running the parent's destructors or exit handlers.
      std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
      ::_exit(127);
    }
    // The parent gives up its write end; otherwise read_line() would wait forever on a child that
    // died without printing, because the pipe would never reach its end.
    if (stdout_path.empty()) {
      ::close(pipefd[1]);
      out_ = ::fdopen(pipefd[0], "r");
    }
  }

  // Blocks until a line arrives or the pipe closes, and keeps the newline. Longer lines come in
  // pieces of at most 255 characters. Empty at the end of the output, or when it went to a file.
  std::optional<std::string> read_line() {
    if (!out_) return std::nullopt;
    std::array<char, 256> line{};
    if (!std::fgets(line.data(), static_cast<int>(line.size()), out_)) return std::nullopt;
    return std::string(line.data());
  }

  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    // This call also reaps a child that has ended, after which the system may hand out its pid
    // again. Forgetting the pid here keeps stop() from signalling a stranger.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Can be called repeatedly, by hand and then from the destructor. It waits without a time limit,
  // so it relies on the child ending on SIGTERM.
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_) {
      std::fclose(out_);
      out_ = nullptr;
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

// Binding to port 0 lets the kernel choose. The acceptor closes on return, so another process can
// take the port before the child binds it, which is why the callers retry with a new one.
std::uint16_t free_port() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The whole answer of a GET with "Connection: close", or empty when the port
// does not answer.
std::string http_get(std::uint16_t port, const std::string& path) {
  try {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
    asio::write(s, asio::buffer(req));
    std::string out;
    // Reading goes on until the server closes, which arrives as an error code and is the normal
    // end here. What was read up to any error is returned.
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// In "HTTP/1.1 200 OK" the status starts at offset 9, and 12 characters are needed to hold its
// three digits. 0 means that there was no usable HTTP answer.
int http_get_status(std::uint16_t port, const std::string& path) {
  std::string answer = http_get(port, path);
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

// Connections accepted by the fake upstream so far.
std::uint64_t upstream_connections(std::uint16_t port) {
  // The query opens a connection of its own, so each call raises the number it asks for; run_bench
  // subtracts that.
  std::string answer = http_get(port, "/stats");
  auto at = answer.find("connections ");
  if (at == std::string::npos) die("fake upstream gave no /stats");
  return std::strtoull(answer.c_str() + at + 12, nullptr, 10);
}

// Polls until `ready` holds; false when the child died or 10 s passed.
template <class F>
bool wait_ready(Child& child, F ready) {
  // 500 rounds with a 20 ms pause make the 10 s, plus the time spent in ready(). The child is
  // checked first, so an answer from another process on the port does not hide that the child
  // could not bind it.
  for (int i = 0; i < 500; ++i) {
    if (!child.alive()) return false;
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A file that cannot be opened gives an empty string. Reading to the end of the stream rather than
// by file size also suits /proc, where files report a size of 0.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A "Vm...:" line of /proc/<pid>/status in KiB, or -1.
long proc_status_kib(pid_t pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match, so a key cannot match a longer name that starts with it. For
    // "VmRSS:    20480 kB" atol skips the blanks and stops at the unit, giving 20480.
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Runs through the shell, so pipes and redirections work; standard error is captured only if the
// command redirects it. A command that prints nothing gives an empty string.
std::string command_output(const std::string& cmd) {
  std::string out;
  if (std::FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), p)) out += buf.data();
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// {0} is the work directory, {1} the listening port and {2} the upstream's; the doubled braces are
// fmt's escape for nginx's own. "daemon off" keeps the started process as the master, so Child
// holds the right pid. Reusing upstream connections needs HTTP/1.1 and the emptied Connection
// header, and without "proxy_buffering off" streamed events could be held back.
std::string nginx_conf(const fs::path& dir, std::uint16_t listen, std::uint16_t upstream) {
  return fmt::format(R"(daemon off;
master_process on;
worker_processes auto;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log {0}/access.log;
  # Whole request bodies in memory, like the daemon, which reads a body before
  # it forwards it (on disk, nginx's write of a body waits out delayed ACKs).
  client_body_buffer_size 2m;
  client_max_body_size 16m;
  client_body_temp_path {0}/client_body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  upstream model {{
    server 127.0.0.1:{2};
    keepalive 64;
  }}
  server {{
    listen 127.0.0.1:{1};
    location / {{
      proxy_pass http://model;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }}
  }}
}}
)",
                     dir.string(), listen, upstream);
}

// {0} is the listening port and {1} the upstream's. "http-reuse always" lets requests share idle
// upstream connections, the counterpart of nginx's keepalive.
std::string haproxy_conf(std::uint16_t listen, std::uint16_t upstream) {
  // Without http-no-delay HAProxy holds small streamed events back to merge them.
  return fmt::format(R"(global
  maxconn 8192
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  option http-no-delay
  http-reuse always
frontend bench
  bind 127.0.0.1:{0}
  default_backend model
backend model
  server up 127.0.0.1:{1} maxconn 4096
)",
                     listen, upstream);
}

// The pid and its direct children: nginx's master and workers.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> out{root};
  std::error_code ec;
  // With the error code, a failure to open /proc yields an empty loop instead of an exception.
  // Only numeric names are processes.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(entry.path() / "stat");
    // The process name stands in parentheses and may itself contain blanks or parentheses, so
    // parsing starts after the last one. From "1234 (nginx) S 1200 ..." the rest begins at "S
    // 1200", which gives state S and parent 1200. A process that ended meanwhile leaves an empty
    // text and is skipped.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == root) out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  return out;
}

// User plus system CPU time of a process and its children, in seconds.
double cpu_seconds(pid_t root) {
  // The kernel counts CPU time in clock ticks; their rate is fixed while the program runs, so it
  // is asked for once.
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t pid : process_tree(root)) {
    std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // Fields after the name start at 3 (state); utime and stime are 14 and 15.
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // Skips the 11 fields from 3 to 13, so that the next two reads are utime and stime.
    for (int i = 3; i < 14; ++i) rest >> field;
    unsigned long long utime = 0, stime = 0;
    rest >> utime >> stime;
    total += static_cast<double>(utime + stime) / ticks;
  }
  return total;
}

long tree_status_kib(pid_t root, const std::string& key) {
  long total = 0;
  // A process that is gone or lacks the line gives -1, which must not lower the sum. Memory shared
  // between master and workers is counted once per process.
  for (pid_t pid : process_tree(root)) total += std::max(0L, proc_status_kib(pid, key));
  return total;
}

// Keeps the first three numbers: "0.50 0.40 0.30 1/234 5678" becomes "0.50 / 0.40 / 0.30".
std::string load_average() {
  std::string load = read_file("/proc/loadavg");
  std::istringstream in(load);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " / " + b + " / " + c;
}

struct Workload {
  // Key into Report::cells, and rows() picks the goals by it, so renaming a workload can silently
  // drop its goal.
  std::string name;
  std::string label;
  Answer answer;
  std::size_t body_bytes;
  int concurrency;
  int requests;
  int warmup;
  unsigned threads;
};

struct Target {
  // Serves as the table's path name and as a key: "direct" and "nginx" are looked up by these
  // exact words as baseline and reference.
  std::string name;
  std::uint16_t port;
  pid_t pid;  // the proxy's process, 0 for the direct path
};

// One workload through one path, all rounds together.
struct Cell {
  // Each round is merged in, so percentiles are taken over the samples of all rounds, not averaged
  // from one round to the next.
  LoadResult r;
  double cpu_s = 0;         // the proxy's CPU time during the loads
  std::uint64_t conns = 0;  // connections the fake upstream accepted meanwhile
};

// The inner braces take the precision from the second argument: num(3.14159, 2) gives "3.14".
std::string num(double v, int decimals) {
  return fmt::format("{:.{}f}", v, decimals);
}

const std::vector<std::string> PROXIES = {"vosh-daemon", "nginx", "haproxy"};

// Large request bodies one after another, each on a new connection, so that
// they land on every thread of the daemon in turn: what memory they leave
// behind shows in the idle daemon afterwards.
constexpr int LARGE_REQUESTS = 60;
constexpr std::size_t LARGE_BODY = 15u << 20;

// Filled by run_bench while the processes run, then turned into text by section() once they are
// stopped. Formatting therefore uses stored numbers only and never asks a process again.
struct Report {
  std::vector<Workload> workloads;
  std::vector<Target> targets;
  std::map<std::string, std::map<std::string, Cell>> cells;  // [workload][path]
  std::map<std::string, long> peak_rss_kib;                  // VmHWM after all loads
  long idle_rss_kib = -1;
  long loaded_idle_rss_kib = -1;  // idle after all loads
  long large_idle_rss_kib = -1;   // idle again after the large bodies
  int rounds = 0;
  UpstreamOptions upstream;
  std::string load_start, load_end;
  std::string note;

  // Throws when the pair is absent, so each workload must have run through each target before a
  // table is built.
  const Cell& cell(const std::string& w, const std::string& t) const { return cells.at(w).at(t); }

  // The ratio goals compare the daemon with nginx; the daemon goals look at its own value alone,
  // with bound as the limit in daemon_le.
  enum class Goal { none, ratio_le, ratio_ge, daemon_zero, daemon_le };
  struct Row {
    std::string what;
    std::map<std::string, double> values;  // by path; a missing path prints empty
    int decimals = 0;
    Goal goal = Goal::none;
    double bound = 0;
  };

  // nginx is the reference. An added latency can come out as zero or below when noise exceeds the
  // difference, and dividing by it would say nothing, so there is no ratio then.
  static std::optional<double> ratio(const Row& row, const std::string& path) {
    if (!row.values.contains(path) || !row.values.contains("nginx")) return std::nullopt;
    double n = row.values.at("nginx");
    if (n <= 0) return std::nullopt;
    return row.values.at(path) / n;
  }

  static std::string goal_text(const Row& row) {
    switch (row.goal) {
      case Goal::none:
        return "";
      case Goal::ratio_le:
        return fmt::format("≤ {:.1f}", row.bound);
      case Goal::ratio_ge:
        return fmt::format("≥ {:.1f}", row.bound);
      case Goal::daemon_zero:
        return "0 (daemon)";
      case Goal::daemon_le:
        return fmt::format("≤ {:.0f} MiB (daemon)", row.bound);
    }
    return "";
  }

  // Has three outcomes: empty for a row without a goal, otherwise met or missed. A ratio goal
  // whose ratio cannot be formed counts as missed. With 80 for the daemon, 100 for nginx and a
  // bound of 1.0, the ratio 0.8 meets ratio_le.
  static std::optional<bool> met(const Row& row) {
    auto r = ratio(row, "vosh-daemon");
    double v = row.values.contains("vosh-daemon") ? row.values.at("vosh-daemon") : 0;
    switch (row.goal) {
      case Goal::none:
        return std::nullopt;
      case Goal::ratio_le:
        return r && *r <= row.bound;
      case Goal::ratio_ge:
        return r && *r >= row.bound;
      case Goal::daemon_zero:
        return v == 0;
      case Goal::daemon_le:
        return v <= row.bound;
    }
    return std::nullopt;
  }

  std::vector<Row> rows() const {
    std::vector<Row> out;
    // Applies f to one workload's cell of each path. Leaving out "direct" keeps its column blank,
    // which the CPU rows need because the direct path has no proxy process.
    auto per_path = [&](const std::string& w, auto f, bool with_direct) {
      std::map<std::string, double> v;
      for (const auto& t : targets) {
        if (t.name == "direct" && !with_direct) continue;
        v[t.name] = f(cell(w, t.name), t.name);
      }
      return v;
    };
    auto requests = [&](const Workload& w) { return w.answer == Answer::json; };
    for (const auto& w : workloads) {
      if (!requests(w)) continue;
      // Added latency is the difference of two medians, not the median of differences. With
      // medians of 100 direct, 180 for the daemon and 200 for nginx, the row shows 100, 80 and
      // 100, and the ratio compares 80 with 100.
      double base = cell(w.name, "direct").r.latency.median();
      Row row{w.label + ": added median latency, µs",
              per_path(
                  w.name,
                  [&](const Cell& c, const std::string& t) {
                    return t == "direct" ? base : c.r.latency.median() - base;
                  },
                  true)};
      // The loads at concurrency 1 and 32 and the 20 KB bodies must not add more than nginx does;
      // 1 MB bodies may add half as much again. json-c8 matches neither branch and is shown
      // without a goal.
      if (w.name == "json-c1" || w.name == "json-c32" || w.name.starts_with("body20k")) {
        row.goal = Goal::ratio_le, row.bound = 1.0;
      } else if (w.name.starts_with("body1m")) {
        row.goal = Goal::ratio_le, row.bound = 1.5;
      }
      out.push_back(row);
    }
    for (const auto& w : workloads) {
      // Throughput is listed only for the short chat bodies.
      if (!requests(w) || w.body_bytes != 0) continue;
      out.push_back(
          {w.label + ": requests per second",
           per_path(
               w.name, [](const Cell& c, const std::string&) { return c.r.rps(); }, true)});
    }
    for (const auto& w : workloads) {
      if (!requests(w)) continue;
      // Scaled to a common number of requests so that loads of different length compare: 2.5 CPU
      // seconds over 20000 successful requests give 1.25. With no success the value is 0 instead
      // of a division by zero.
      out.push_back({w.label + ": proxy CPU seconds per 10k requests",
                     per_path(
                         w.name,
                         [](const Cell& c, const std::string&) {
                           return c.r.ok ? c.cpu_s * 10000.0 / static_cast<double>(c.r.ok) : 0;
                         },
                         false),
                     2});
    }
    for (const auto& w : workloads) {
      if (w.answer != Answer::sse) continue;
      // The direct path's median is the baseline here as well, and stays visible in its own
      // column.
      double base = cell(w.name, "direct").r.ttfb.median();
      out.push_back({w.label + ": added median time to first byte, µs",
                     per_path(
                         w.name,
                         [&](const Cell& c, const std::string& t) {
                           return t == "direct" ? base : c.r.ttfb.median() - base;
                         },
                         true)});
      Row p50{
          w.label + ": event delay median, µs",
          per_path(
              w.name, [](const Cell& c, const std::string&) { return c.r.event_delay.median(); },
              true)};
      Row p99{w.label + ": event delay p99, µs",
              per_path(
                  w.name, [](const Cell& c, const std::string&) { return c.r.event_delay.p99(); },
                  true)};
      // A single stream is reported without a delay goal; with several at once, median and p99
      // both have to be no worse than nginx's.
      if (w.concurrency > 1) {
        p50.goal = p99.goal = Goal::ratio_le;
        p50.bound = p99.bound = 1.0;
      }
      out.push_back(p50);
      out.push_back(p99);
      Row co{w.label + ": events coalesced", per_path(
                                                 w.name,
                                                 [](const Cell& c, const std::string&) {
                                                   return static_cast<double>(c.r.coalesced);
                                                 },
                                                 true)};
      // The upstream writes each event as a chunk of its own, so a count above zero means that
      // events were merged on the way. The goal is absolute: nginx's count does not matter.
      co.goal = Goal::daemon_zero;
      out.push_back(co);
    }
    for (const auto& w : workloads) {
      if (w.answer != Answer::bulk) continue;
      Row mbs{w.label + ": MB/s",
              per_path(
                  w.name,
                  [](const Cell& c, const std::string&) {
                    return c.r.seconds > 0 ? static_cast<double>(c.r.body_bytes) / c.r.seconds / 1e6
                                           : 0;
                  },
                  true)};
      // Higher is better for throughput, so this is the one goal that asks for a ratio of at least
      // the bound.
      mbs.goal = Goal::ratio_ge, mbs.bound = 1.0;
      out.push_back(mbs);
      Row cpu{w.label + ": proxy CPU seconds per GB",
              per_path(
                  w.name,
                  [](const Cell& c, const std::string&) {
                    // Bytes are scaled to 10^9: half a CPU second over 2000 MB gives 0.25 per GB.
                    return c.r.body_bytes ? c.cpu_s * 1e9 / static_cast<double>(c.r.body_bytes) : 0;
                  },
                  false),
              2};
      cpu.goal = Goal::ratio_le, cpu.bound = 1.5;
      out.push_back(cpu);
    }
    Row rss{"peak RSS after all loads (VmHWM), MiB", {}, 1};
    // The map holds only the proxies, so the direct column stays blank. The limit set below is in
    // MiB, hence the division by 1024.
    for (const auto& [path, kib] : peak_rss_kib) rss.values[path] = static_cast<double>(kib) / 1024;
    rss.goal = Goal::daemon_le, rss.bound = 64;
    out.push_back(rss);
    // Measures what the large bodies leave behind: the idle size afterwards less the idle size at
    // the start. 70656 KiB against 20480 KiB is a growth of 50176 KiB, shown as 49.0 and within
    // the limit of 64.
    Row kept{fmt::format("idle RSS above start after {} requests with a {} MiB body, MiB",
                         LARGE_REQUESTS, LARGE_BODY >> 20),
             {{"vosh-daemon", static_cast<double>(large_idle_rss_kib - idle_rss_kib) / 1024}},
             1};
    kept.goal = Goal::daemon_le, kept.bound = 64;
    out.push_back(kept);
    return out;
  }

  // The cells of each line follow the order of the header text, so a new column has to be added in
  // both places.
  std::string summary_table() const {
    std::string out =
        "| measurement | direct | vosh-daemon | nginx | HAProxy | daemon ÷ nginx | HAProxy ÷ nginx "
        "| goal, daemon ÷ nginx | met |\n|---|---:|---:|---:|---:|---:|---:|---|---|\n";
    for (const Row& row : rows()) {
      auto value = [&](const std::string& path) {
        if (!row.values.contains(path)) return std::string{};
        return num(row.values.at(path), row.decimals);
      };
      auto rat = [&](const std::string& path) {
        auto r = ratio(row, path);
        return r ? fmt::format("{:.2f}x", *r) : std::string("—");
      };
      // A row without a goal leaves the last column blank; a missed one is set in bold.
      auto m = met(row);
      out +=
          fmt::format("| {} | {} | {} | {} | {} | {} | {} | {} | {} |\n", row.what, value("direct"),
                      value("vosh-daemon"), value("nginx"), value("haproxy"), rat("vosh-daemon"),
                      rat("haproxy"), goal_text(row), m ? (*m ? "yes" : "**no**") : "");
    }
    return out;
  }

  std::string detail_tables() const {
    std::string out =
        "Request loads: latency from the request's first byte written to the response read "
        "completely (µs); added = this path minus direct.\n\n"
        "| load | path | median | p99 | added median | added p99 | req/s | proxy CPU s | errors "
        "| upstream conns |\n|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto& w : workloads) {
      if (w.answer != Answer::json) continue;
      // Baseline for both added columns, median and p99, of the same workload.
      const LoadResult& d = cell(w.name, "direct").r;
      for (const auto& t : targets) {
        const Cell& c = cell(w.name, t.name);
        bool base = t.name == "direct";
        out += fmt::format(
            "| {} | {} | {:.0f} | {:.0f} | {} | {} | {:.0f} | {} | {} | {} |\n", w.label, t.name,
            c.r.latency.median(), c.r.latency.p99(),
            base ? "" : fmt::format("{:+.0f}", c.r.latency.median() - d.latency.median()),
            base ? "" : fmt::format("{:+.0f}", c.r.latency.p99() - d.latency.p99()), c.r.rps(),
            base ? "" : num(c.cpu_s, 2), c.r.errors, c.conns);
      }
    }
    out += fmt::format(
        "\nSSE streams of {} events {} µs apart: time to first byte (request written to the first "
        "body bytes), event delay (the upstream's send stamp to the event complete at the "
        "client), added gap (gap between two events at the client minus their gap at the "
        "upstream), all in µs. Coalesced: events that reached the client in one HTTP chunk with "
        "an earlier event (the upstream sends each event as its own chunk, so these are events a "
        "proxy merged into one write).\n\n"
        "| load | path | TTFB median | TTFB p99 | event delay median | event delay p99 "
        "| added gap median | added gap p99 | coalesced | errors | upstream conns |\n"
        "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
        upstream.events, upstream.gap_us);
    for (const auto& w : workloads) {
      if (w.answer != Answer::sse) continue;
      for (const auto& t : targets) {
        const Cell& c = cell(w.name, t.name);
        out += fmt::format(
            "| {} | {} | {:.0f} | {:.0f} | {:.0f} | {:.0f} | {:+.0f} | {:+.0f} | {} of {} | {} | "
            "{} "
            "|\n",
            w.label, t.name, c.r.ttfb.median(), c.r.ttfb.p99(), c.r.event_delay.median(),
            c.r.event_delay.p99(), c.r.gap_extra.median(), c.r.gap_extra.p99(), c.r.coalesced,
            c.r.events, c.r.errors, c.conns);
      }
    }
    out +=
        "\nLong stream: one answer after another on one connection, body bytes over the wall "
        "time.\n\n| load | path | MB received | seconds | MB/s | proxy CPU s | errors |\n"
        "|---|---|---:|---:|---:|---:|---:|\n";
    for (const auto& w : workloads) {
      if (w.answer != Answer::bulk) continue;
      for (const auto& t : targets) {
        const Cell& c = cell(w.name, t.name);
        // Decimal megabytes, as in the MB/s row of the summary, so the two figures agree.
        double mb = static_cast<double>(c.r.body_bytes) / 1e6;
        out += fmt::format("| {} | {} | {:.0f} | {:.2f} | {:.0f} | {} | {} |\n", w.label, t.name,
                           mb, c.r.seconds, c.r.seconds > 0 ? mb / c.r.seconds : 0,
                           t.name == "direct" ? "" : num(c.cpu_s, 2), c.r.errors);
      }
    }
    out += fmt::format(
        "\nUpstream conns: connections the fake upstream accepted during the loads, all rounds "
        "together; kept-alive connections of the proxies carry over between loads. Proxy CPU: "
        "user plus system time from `/proc/<pid>/stat` of the proxy's processes (nginx's master "
        "and workers) during the loads. vosh-daemon: {} KiB resident when idle after start-up, "
        "peak {} KiB after all loads, {} KiB resident when idle then, and {} KiB when idle after "
        "{} more requests with a {} MiB body, each on a new connection.\n",
        idle_rss_kib, peak_rss_kib.at("vosh-daemon"), loaded_idle_rss_kib, large_idle_rss_kib,
        LARGE_REQUESTS, LARGE_BODY >> 20);
    // Error texts come last and only for cells that had errors, so a run without any ends with the
    // memory paragraph.
    for (const auto& w : workloads) {
      for (const auto& t : targets) {
        const auto& r = cell(w.name, t.name).r;
        if (r.errors > 0) {
          out += fmt::format("\nFirst error, {} via {}: {}\n", w.name, t.name, r.first_error);
        }
      }
    }
    return out;
  }

  // Counts only rows for which met() gives an answer. The workloads set up in run_bench lead to 14
  // of them; with two missed the text starts "Goals met: 12 of 14." and names both.
  std::string verdict() const {
    std::vector<std::string> missed;
    int goals = 0;
    for (const Row& row : rows()) {
      auto m = met(row);
      if (!m) continue;
      ++goals;
      if (!*m) missed.push_back(row.what);
    }
    std::string out =
        fmt::format("Goals met: {} of {}.", goals - static_cast<int>(missed.size()), goals);
    if (!missed.empty()) {
      out += " Not met:";
      for (std::size_t i = 0; i < missed.size(); ++i) {
        out += (i ? "; " : " ") + missed[i];
      }
      out += ".";
    }
    return out + "\n";
  }

  std::string section() const {
    // Taken while the report is written, so the date printed is that of the end of the run, in
    // UTC.
    std::time_t now = std::time(nullptr);
    std::array<char, 64> date{};
    std::strftime(date.data(), date.size(), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    struct utsname u {};
    ::uname(&u);
    // Other work on the machine shows in every path, most in the p99 values.
    std::string out = fmt::format(
        "Run of {}: {} round(s), {} CPUs, Linux {}{}. Load average (1 / 5 / 15 min): {} at the "
        "start, {} at the end.\n\n",
        date.data(), rounds, std::thread::hardware_concurrency(), u.release,
        note.empty() ? "" : ", " + note, load_start, load_end);
    out +=
        "Each measurement through each path; daemon ÷ nginx and HAProxy ÷ nginx are the ratios "
        "of the values (for added latency, of the added parts; the direct column holds the "
        "direct path's own value they are added to).\n\n";
    out += summary_table();
    out += "\n" + verdict() + "\n";
    out += detail_tables();
    return out;
  }
};

// Replaces the old block together with its markers and leaves the text around it alone. A readme
// without a proper pair of markers gets a new section at the end; since that includes the markers,
// the next run replaces it instead of adding another.
void write_readme(const fs::path& readme, const std::string& section) {
  // The whole text must be in memory before the file is opened for writing, which empties it. A
  // readme that does not exist reads as empty and is created.
  std::string text = read_file(readme);
  std::string block = std::string(RESULTS_BEGIN) + "\n" + section + RESULTS_END;
  auto b = text.find(RESULTS_BEGIN);
  auto e = text.find(RESULTS_END);
  if (b != std::string::npos && e != std::string::npos && e > b) {
    text.replace(b, e + std::strlen(RESULTS_END) - b, block);
  } else {
    if (!text.empty() && text.back() != '\n') text += "\n";
    text += "\n## Results\n\n" + block + "\n";
  }
  std::ofstream out(readme, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + readme.string());
}

// Starts a proxy on a free port, retrying when another process took the
// port first; returns the port.
template <class Start>
std::uint16_t start_on_free_port(Child& child, const std::string& name, Start start,
                                 const std::function<std::string()>& output) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = free_port();
    start(port);
    // Any status will do, even an error page, because it proves that the proxy listens and speaks
    // HTTP.
    if (wait_ready(child, [&] { return http_get_status(port, "/") != 0; })) return port;
    // Ends a child that is alive but not answering, and closes its stream, before start()
    // overwrites both.
    child.stop();
  }
  // The output is fetched through a function so that it is read only now, after the last attempt
  // has written its log.
  die(name + " did not start; its output:\n" + output());
}

int run_bench(int argc, char** argv) {
  std::string daemon_bin, nginx_bin = "/usr/sbin/nginx", haproxy_bin = "/usr/sbin/haproxy", readme,
                          note;
  int rounds = 5;
  bool quick = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop on past the value, so an option's argument is not taken for the next option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--daemon")
      daemon_bin = value();
    else if (a == "--nginx")
      nginx_bin = value();
    else if (a == "--haproxy")
      haproxy_bin = value();
    else if (a == "--readme")
      readme = value();
    else if (a == "--rounds")
      rounds = std::max(1, std::atoi(value().c_str()));
    else if (a == "--note")
      note = value();
    else if (a == "--quick")
      quick = true;
    else
      die("unknown option " + a);
  }
  if (daemon_bin.empty()) die("--daemon BIN is required");
  // Wins over --rounds, wherever the two stand on the command line.
  if (quick) rounds = 1;
  const int scale = quick ? 10 : 1;
  const UpstreamOptions up_opts;
  // Read before the processes start, so it shows what the machine was doing without them.
  const std::string load_start = load_average();

  // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vosh-bench.XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path dir = tmpl;
  // Declared before the children, so it goes after they are stopped.
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      // A destructor must not throw while another exception is on its way, so a failed removal is
      // ignored.
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_dir{dir};
  // nginx's workers drop to an unprivileged user when started as root and
  // must reach their temporary directories (large request bodies go there).
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "nginx");
  // Cleared for the daemon alone, so that proxy or daemon settings from the caller's shell do not
  // change what is measured.
  const std::vector<std::string> no_proxy_env = {"http_proxy", "https_proxy",  "all_proxy",
                                                 "HTTP_PROXY", "HTTPS_PROXY",  "ALL_PROXY",
                                                 "VOSH_LOG",   "VOSH_API_KEY", "VOSH_DAEMON_PORT"};

  // The children are destroyed in reverse order, which stops the proxies before the upstream they
  // talk to when an error ends the run early.
  Child upstream;
  // /proc/self/exe still names this program in the forked child, so the upstream is the same
  // binary under another subcommand. The empty last argument asks for the pipe that carries its
  // port.
  upstream.start({"/proc/self/exe", "upstream", "--events", std::to_string(up_opts.events),
                  "--gap-us", std::to_string(up_opts.gap_us)},
                 {}, {}, "");
  // Waits for "port N", which also means that the upstream is ready; the number starts at offset
  // 5.
  auto line = upstream.read_line();
  if (!line || line->rfind("port ", 0) != 0) die("fake upstream did not start");
  auto up_port = static_cast<std::uint16_t>(std::atoi(line->c_str() + 5));

  Child daemon;
  std::uint16_t daemon_port = 0;
  // Port 0 marks "not running yet". The daemon gets a loop of its own because it must answer 200
  // on its health path, while the other proxies pass with any status.
  for (int attempt = 0; attempt < 5 && daemon_port == 0; ++attempt) {
    std::uint16_t port = free_port();
    daemon.start({daemon_bin, "--port", std::to_string(port), "--upstream",
                  fmt::format("http://127.0.0.1:{}", up_port), "--api-key=sk-bench"},
                 no_proxy_env, {{"HOME", (dir / "home").string()}, {"NO_COLOR", "1"}},
                 (dir / "daemon.log").string());
    if (wait_ready(daemon, [&] { return http_get_status(port, "/healthz") == 200; })) {
      daemon_port = port;
    } else {
      daemon.stop();
    }
  }
  if (daemon_port == 0) {
    die("vosh-daemon did not start; its output:\n" + read_file(dir / "daemon.log"));
  }

  Child nginx;
  const fs::path nginx_dir = dir / "nginx";
  std::uint16_t nginx_port = start_on_free_port(
      nginx, "nginx",
      [&](std::uint16_t port) {
        // The temporary stream is closed at the end of this statement, so the configuration is
        // complete on disk before nginx reads it. It is written again for each attempt because the
        // port changes.
        std::ofstream(nginx_dir / "nginx.conf") << nginx_conf(nginx_dir, port, up_port);
        nginx.start({nginx_bin, "-p", nginx_dir.string(), "-e", (nginx_dir / "error.log").string(),
                     "-c", (nginx_dir / "nginx.conf").string()},
                    {}, {}, (dir / "nginx.log").string());
      },
      [&] { return read_file(dir / "nginx.log") + read_file(nginx_dir / "error.log"); });

  Child haproxy;
  std::uint16_t haproxy_port = start_on_free_port(
      haproxy, "haproxy",
      [&](std::uint16_t port) {
        std::ofstream(dir / "haproxy.cfg") << haproxy_conf(port, up_port);
        // "-db" keeps HAProxy in the foreground, so the pid that Child holds stays the one to
        // measure and to stop.
        haproxy.start({haproxy_bin, "-db", "-f", (dir / "haproxy.cfg").string()}, {}, {},
                      (dir / "haproxy.log").string());
      },
      [&] { return read_file(dir / "haproxy.log"); });

  Report report;
  report.rounds = rounds;
  report.upstream = up_opts;
  report.load_start = load_start;
  report.note = note;
  // Has to be read before the first load, since it is the base for the memory growth reported at
  // the end.
  report.idle_rss_kib = proc_status_kib(daemon.pid(), "VmRSS");
  // nginx prints its version on standard error, hence the redirection. A version that cannot be
  // read is left out of the note.
  for (const std::string& version :
       {command_output(nginx_bin + " -v 2>&1"), command_output(haproxy_bin + " -v | head -1")}) {
    if (!version.empty()) report.note += (report.note.empty() ? "" : ", ") + version;
  }
  // A quick run does a tenth of the work but at least one request: 3000 becomes 300, and 15
  // becomes 1.
  auto n = [&](int count) { return std::max(1, count / scale); };
  report.workloads = {
      {"json-c1", "JSON, c=1", Answer::json, 0, 1, n(3000), n(300), 1},
      {"json-c8", "JSON, c=8", Answer::json, 0, 8, n(12000), n(1200), 2},
      {"json-c32", "JSON, c=32", Answer::json, 0, 32, n(24000), n(2400), 4},
      {"body20k-c1", "20 KB body, c=1", Answer::json, 20000, 1, n(2000), n(200), 1},
      {"body20k-c8", "20 KB body, c=8", Answer::json, 20000, 8, n(6000), n(600), 2},
      {"body1m-c1", "1 MB body, c=1", Answer::json, 1000000, 1, n(150), n(15), 1},
      {"body1m-c8", "1 MB body, c=8", Answer::json, 1000000, 8, n(320), n(32), 2},
      {"sse-c1", "SSE, c=1", Answer::sse, 0, 1, n(30), 2, 1},
      {"sse-c32", "SSE, c=32", Answer::sse, 0, 32, n(256), 32, 4},
      {"stream-50m", "50 MiB stream", Answer::bulk, 0, 1, quick ? 1 : 2, 0, 1},
  };
  // "direct" must stay first and be followed by three proxies, because the ordering below relies
  // on these positions. Its pid 0 switches the CPU measurement off.
  report.targets = {{"direct", up_port, 0},
                    {"vosh-daemon", daemon_port, daemon.pid()},
                    {"nginx", nginx_port, nginx.pid()},
                    {"haproxy", haproxy_port, haproxy.pid()}};

  for (int round = 0; round < rounds; ++round) {
    for (const auto& w : report.workloads) {
      // Direct first, then the proxies in an order that turns each round.
      std::vector<Target> order{report.targets[0]};
      for (std::size_t i = 0; i < 3; ++i) {
        // Round 0 runs daemon, nginx, HAProxy; round 1 nginx, HAProxy, daemon; round 2 HAProxy,
        // daemon, nginx. No proxy profits in every round from the same place in the order.
        order.push_back(report.targets[1 + (i + static_cast<std::size_t>(round)) % 3]);
      }
      for (const auto& t : order) {
        LoadSpec spec{t.port,     w.answer, w.body_bytes, w.concurrency,
                      w.requests, w.warmup, w.threads};
        // This query's own connection is already in the count. If it reads 101, the load opens 8
        // and the second query adds one and reads 110, then 110 - 101 - 1 gives the 8.
        std::uint64_t conns_before = upstream_connections(up_port);
        double cpu_before = t.pid ? cpu_seconds(t.pid) : 0;
        LoadResult r = run_load(spec);
        // The difference spans the whole run_load call, so the CPU time of the warm-up requests is
        // in it too.
        double cpu = t.pid ? cpu_seconds(t.pid) - cpu_before : 0;
        Cell& c = report.cells[w.name][t.name];
        // The second stats query counts itself.
        c.conns += upstream_connections(up_port) - conns_before - 1;
        c.cpu_s += cpu;
        std::fprintf(stderr, "round %d %-10s %-11s %6llu ok %4llu errors %6.2f s  cpu %.2f s\n",
                     round + 1, w.name.c_str(), t.name.c_str(),
                     static_cast<unsigned long long>(r.ok),
                     static_cast<unsigned long long>(r.errors), r.seconds, cpu);
        c.r.merge(r);
      }
    }
  }
  // Stops here rather than reporting -1 for the memory of a process that no longer exists.
  if (!daemon.alive()) die("vosh-daemon died during the run");
  // Read before the large bodies are sent, so the peak belongs to the measured workloads only.
  // nginx and HAProxy are summed over the process and its direct children.
  report.peak_rss_kib = {{"vosh-daemon", proc_status_kib(daemon.pid(), "VmHWM")},
                         {"nginx", tree_status_kib(nginx.pid(), "VmHWM")},
                         {"haproxy", tree_status_kib(haproxy.pid(), "VmHWM")}};
  report.loaded_idle_rss_kib = proc_status_kib(daemon.pid(), "VmRSS");
  for (int i = 0; i < LARGE_REQUESTS; ++i) {
    // One request per call gives each body a fresh connection. A failure ends the run, because the
    // memory figure afterwards would not describe the stated number of requests.
    LoadResult r = run_load({daemon_port, Answer::json, LARGE_BODY, 1, 1, 0, 1});
    if (r.errors > 0) die("a request with a large body failed: " + r.first_error);
  }
  // Time for the daemon to see the last connection close.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  report.large_idle_rss_kib = proc_status_kib(daemon.pid(), "VmRSS");
  std::fprintf(stderr, "%d requests with a %zu MiB body: %ld KiB resident when idle after\n",
               LARGE_REQUESTS, LARGE_BODY >> 20, report.large_idle_rss_kib);
  report.load_end = load_average();

  // The regular path stops them here, clients before the upstream; after an exception the
  // destructors do it.
  haproxy.stop();
  nginx.stop();
  daemon.stop();
  upstream.stop();

  std::string section = report.section();
  // The report goes to standard output and the progress lines to standard error, so the output can
  // be redirected into a file without them.
  std::fputs(section.c_str(), stdout);
  if (!readme.empty()) write_readme(readme, section);
  return 0;
}

// One load against a port, for profiling a proxy by hand.
int run_load_cmd(int argc, char** argv) {
  LoadSpec spec;
  // Without this default a load would measure nothing, since the option struct starts at 0
  // requests.
  spec.requests = 1000;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> int {
      if (i + 1 >= argc) die("missing value for " + a);
      return std::atoi(argv[++i]);
    };
    if (a == "--port")
      spec.port = static_cast<std::uint16_t>(value());
    else if (a == "--sse")
      spec.answer = Answer::sse;
    else if (a == "--bulk")
      spec.answer = Answer::bulk;
    else if (a == "--body")
      spec.body_bytes = static_cast<std::size_t>(std::max(0, value()));
    else if (a == "--concurrency")
      spec.concurrency = std::max(1, value());
    else if (a == "--requests")
      spec.requests = std::max(1, value());
    else if (a == "--warmup")
      spec.warmup = std::max(0, value());
    else if (a == "--threads")
      spec.threads = static_cast<unsigned>(std::max(1, value()));
    else
      die("unknown option " + a);
  }
  // Also catches a value that is not a number, which atoi turns into 0.
  if (spec.port == 0) die("--port is required");
  LoadResult r = run_load(spec);
  std::printf(
      "ok %llu errors %llu  %.0f req/s  latency median %.0f p99 %.0f us  ttfb median %.0f p99 "
      "%.0f us\n",
      static_cast<unsigned long long>(r.ok), static_cast<unsigned long long>(r.errors), r.rps(),
      r.latency.median(), r.latency.p99(), r.ttfb.median(), r.ttfb.p99());
  if (spec.answer == Answer::bulk && r.seconds > 0) {
    std::printf("body %.0f MB  %.0f MB/s\n", static_cast<double>(r.body_bytes) / 1e6,
                static_cast<double>(r.body_bytes) / 1e6 / r.seconds);
  }
  if (spec.answer == Answer::sse) {
    std::printf("events %llu coalesced %llu  event delay median %.0f p99 %.0f us\n",
                static_cast<unsigned long long>(r.events),
                static_cast<unsigned long long>(r.coalesced), r.event_delay.median(),
                r.event_delay.p99());
  }
  if (!r.first_error.empty()) std::printf("first error: %s\n", r.first_error.c_str());
  // The exit status tells a script whether any request failed, even though the numbers were
  // printed.
  return r.errors == 0 ? 0 : 1;
}

int run_upstream_cmd(int argc, char** argv) {
  UpstreamOptions opts;
  // Options come in pairs of name and value, so the loop advances by two and needs both to be
  // present.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--events")
      opts.events = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--gap-us")
      opts.gap_us = std::max(0, std::atoi(argv[i + 1]));
    else
      die("unknown option " + a);
  }
  return run_upstream(opts);
}

}  // namespace
}  // namespace vosh_bench

int main(int argc, char** argv) {
  // Writing to a connection the peer has closed then returns an error that can be counted, instead
  // of ending the program. An ignored signal stays ignored across exec, so the started processes
  // inherit this.
  std::signal(SIGPIPE, SIG_IGN);
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "upstream") return vosh_bench::run_upstream_cmd(argc, argv);
  if (cmd == "load") {
    try {
      return vosh_bench::run_load_cmd(argc, argv);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vosh-bench: %s\n", e.what());
      return 1;
    }
  }
  if (cmd == "run") {
    // Catching here guarantees that the stack is unwound, which is what stops the children and
    // removes the temporary directory. An exception that nobody catches may end the program
    // without running those destructors.
    try {
      return vosh_bench::run_bench(argc, argv);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vosh-bench: %s\n", e.what());
      return 1;
    }
  }
  std::fprintf(stderr,
               "usage: vosh-bench run --daemon BIN [--nginx BIN] [--haproxy BIN] [--readme FILE] "
               "[--rounds N] [--quick] [--note TEXT]\n"
               "       vosh-bench upstream [--events N] [--gap-us US]\n"
               "       vosh-bench load --port P [--sse | --bulk] [--body BYTES] [--concurrency N] "
               "[--requests N] [--warmup N] [--threads N]\n");
  // Distinguishes a wrong command line from a failed run, which returns 1.
  return 2;
}
