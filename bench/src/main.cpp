// vosh-bench: measures what the daemon's data plane adds to a model request,
// next to a direct call and to nginx as a plain reverse proxy.
//
//   vosh-bench upstream [--events N] [--gap-us US]
//   vosh-bench load --port P [--stream] [--concurrency N] [--requests N] [--warmup N] [--threads N]
//   vosh-bench run --daemon BIN [--nginx BIN] [--readme FILE] [--rounds N] [--quick] [--note TEXT]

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
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // stdout_path empty: standard output goes to a pipe readable with read_line().
  void start(const std::vector<std::string>& argv, const std::vector<std::string>& unset_env,
             const std::vector<std::pair<std::string, std::string>>& set_env,
             const std::string& stdout_path) {
    int pipefd[2] = {-1, -1};
    if (stdout_path.empty() && ::pipe(pipefd) != 0) die("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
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
      for (const auto& name : unset_env) ::unsetenv(name.c_str());
      for (const auto& [k, v] : set_env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
      ::_exit(127);
    }
    if (stdout_path.empty()) {
      ::close(pipefd[1]);
      out_ = ::fdopen(pipefd[0], "r");
    }
  }

  std::optional<std::string> read_line() {
    if (!out_) return std::nullopt;
    std::array<char, 256> line{};
    if (!std::fgets(line.data(), static_cast<int>(line.size()), out_)) return std::nullopt;
    return std::string(line.data());
  }

  bool alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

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
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

int http_get_status(std::uint16_t port, const std::string& path) {
  std::string answer = http_get(port, path);
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

// Connections accepted by the fake upstream so far.
std::uint64_t upstream_connections(std::uint16_t port) {
  std::string answer = http_get(port, "/stats");
  auto at = answer.find("connections ");
  if (at == std::string::npos) die("fake upstream gave no /stats");
  return std::strtoull(answer.c_str() + at + 12, nullptr, 10);
}

// Polls until `ready` holds; false when the child died or 10 s passed.
template <class F>
bool wait_ready(Child& child, F ready) {
  for (int i = 0; i < 500; ++i) {
    if (!child.alive()) return false;
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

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
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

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

std::string nginx_conf(const fs::path& dir, std::uint16_t listen, std::uint16_t upstream) {
  return fmt::format(R"(daemon off;
master_process on;
worker_processes auto;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 4096; }}
http {{
  access_log {0}/access.log;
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

struct Workload {
  std::string name;
  bool stream;
  int concurrency;
  int requests;
  int warmup;
  unsigned threads;
};

struct Target {
  std::string name;
  std::uint16_t port;
};

std::string us(double v) {
  return fmt::format("{:.0f}", v);
}
std::string signed_us(double v) {
  return fmt::format("{:+.0f}", v);
}

struct Report {
  std::vector<Workload> workloads;
  std::vector<Target> targets;
  // [workload][target]
  std::map<std::string, std::map<std::string, LoadResult>> results;
  // Connections the fake upstream accepted during each load (less the stats query).
  std::map<std::string, std::map<std::string, std::uint64_t>> upstream_conns;
  long idle_rss_kib = -1;
  long peak_rss_kib = -1;
  int rounds = 0;
  int gap_us = 0;
  int events = 0;
  std::string note;

  std::string tables() const {
    std::string out;
    out +=
        "Non-streamed JSON answers: latency per request, request written to response read "
        "(µs); added = this path minus direct.\n\n";
    out +=
        "| concurrency | path | median | p99 | added median | added p99 | req/s | errors "
        "| upstream conns |\n";
    out += "|---:|---|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto& w : workloads) {
      if (w.stream) continue;
      const auto& row = results.at(w.name);
      const LoadResult& direct = row.at("direct");
      for (const auto& t : targets) {
        const LoadResult& r = row.at(t.name);
        bool base = t.name == "direct";
        out += fmt::format("| {} | {} | {} | {} | {} | {} | {:.0f} | {} | {} |\n", w.concurrency,
                           t.name, us(r.latency.median()), us(r.latency.p99()),
                           base ? "" : signed_us(r.latency.median() - direct.latency.median()),
                           base ? "" : signed_us(r.latency.p99() - direct.latency.p99()), r.rps(),
                           r.errors, upstream_conns.at(w.name).at(t.name));
      }
    }
    out += fmt::format(
        "\nSSE streams of {} events {} ms apart: time to first byte (request written to the "
        "first body bytes), event delay (upstream's send stamp to the event complete at the "
        "client) and the added gap (gap between two events at the client minus their gap at "
        "the upstream), all in µs. Coalesced = events that reached the client in the same read "
        "as an earlier event of the stream.\n\n",
        events, gap_us / 1000.0);
    out +=
        "| concurrency | path | TTFB median | TTFB p99 | added TTFB median | added TTFB p99 "
        "| event delay median | event delay p99 | added gap median | added gap p99 "
        "| coalesced | errors | upstream conns |\n";
    out += "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const auto& w : workloads) {
      if (!w.stream) continue;
      const auto& row = results.at(w.name);
      const LoadResult& direct = row.at("direct");
      for (const auto& t : targets) {
        const LoadResult& r = row.at(t.name);
        bool base = t.name == "direct";
        out += fmt::format(
            "| {} | {} | {} | {} | {} | {} | {} | {} | {:+.0f} | {:+.0f} | {} of {} | {} | {} |\n",
            w.concurrency, t.name, us(r.ttfb.median()), us(r.ttfb.p99()),
            base ? "" : signed_us(r.ttfb.median() - direct.ttfb.median()),
            base ? "" : signed_us(r.ttfb.p99() - direct.ttfb.p99()), us(r.event_delay.median()),
            us(r.event_delay.p99()), r.gap_extra.median(), r.gap_extra.p99(), r.coalesced, r.events,
            r.errors, upstream_conns.at(w.name).at(t.name));
      }
    }
    out += fmt::format(
        "\nUpstream conns: connections the fake upstream accepted during the loads, all rounds "
        "together; kept-alive connections of the proxies carry over between loads.\n"
        "\nvosh-daemon memory: {} KiB resident when idle after start-up, peak (VmHWM) {} KiB "
        "after all runs.\n",
        idle_rss_kib, peak_rss_kib);
    for (const auto& w : workloads) {
      for (const auto& t : targets) {
        const auto& r = results.at(w.name).at(t.name);
        if (r.errors > 0) {
          out += fmt::format("\nFirst error, {} via {}: {}\n", w.name, t.name, r.first_error);
        }
      }
    }
    return out;
  }

  std::string verdict() const {
    std::string out;
    for (const auto& w : workloads) {
      const auto& row = results.at(w.name);
      const auto &d = row.at("direct"), &v = row.at("vosh-daemon"), &n = row.at("nginx");
      if (!w.stream) {
        double dv = v.latency.median() - d.latency.median();
        double dn = n.latency.median() - d.latency.median();
        double pv = v.latency.p99() - d.latency.p99();
        double pn = n.latency.p99() - d.latency.p99();
        out += fmt::format(
            "- JSON, concurrency {}: the daemon adds {:.0f} µs median / {:.0f} µs p99, nginx "
            "{:.0f} µs / {:.0f} µs; {}.\n",
            w.concurrency, dv, pv, dn, pn,
            dv <= dn
                ? "the daemon adds no more than nginx at the median"
                : fmt::format("the daemon adds {:.0f} µs more than nginx at the median", dv - dn));
      } else {
        double tv = v.ttfb.median() - d.ttfb.median();
        double tn = n.ttfb.median() - d.ttfb.median();
        out += fmt::format(
            "- SSE, concurrency {}: added TTFB median {:.0f} µs (nginx {:.0f} µs); event delay "
            "p99 {:.0f} µs (nginx {:.0f} µs, direct {:.0f} µs); {} of {} events coalesced "
            "through the daemon ({} through nginx, {} direct).\n",
            w.concurrency, tv, tn, v.event_delay.p99(), n.event_delay.p99(), d.event_delay.p99(),
            v.coalesced, v.events, n.coalesced, d.coalesced);
      }
    }
    return out;
  }

  std::string section() const {
    std::time_t now = std::time(nullptr);
    std::array<char, 64> date{};
    std::strftime(date.data(), date.size(), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    struct utsname u {};
    ::uname(&u);
    // Other work on the machine shows in every path, most in the p99 values.
    std::string load = read_file("/proc/loadavg");
    load = load.substr(0, load.find(' '));
    std::string out = fmt::format(
        "Run of {}: {} round(s), {} CPUs, 1-minute load average {} at the end, Linux {}{}.\n\n",
        date.data(), rounds, std::thread::hardware_concurrency(), load, u.release,
        note.empty() ? "" : ", " + note);
    out += tables();
    out += "\nSummary:\n\n" + verdict();
    return out;
  }
};

void write_readme(const fs::path& readme, const std::string& section) {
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

int run_bench(int argc, char** argv) {
  std::string daemon_bin, nginx_bin = "/usr/sbin/nginx", readme, note;
  int rounds = 3;
  bool quick = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--daemon")
      daemon_bin = value();
    else if (a == "--nginx")
      nginx_bin = value();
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
  if (quick) rounds = 1;
  const int scale = quick ? 10 : 1;
  const UpstreamOptions up_opts;

  char tmpl[] = "/tmp/vosh-bench.XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp failed");
  const fs::path dir = tmpl;
  // Declared before the children, so it goes after they are stopped.
  struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_dir{dir};
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "nginx");
  const std::vector<std::string> no_proxy_env = {"http_proxy", "https_proxy",  "all_proxy",
                                                 "HTTP_PROXY", "HTTPS_PROXY",  "ALL_PROXY",
                                                 "VOSH_LOG",   "VOSH_API_KEY", "VOSH_DAEMON_PORT"};

  Child upstream;
  upstream.start({"/proc/self/exe", "upstream", "--events", std::to_string(up_opts.events),
                  "--gap-us", std::to_string(up_opts.gap_us)},
                 {}, {}, "");
  auto line = upstream.read_line();
  if (!line || line->rfind("port ", 0) != 0) die("fake upstream did not start");
  auto up_port = static_cast<std::uint16_t>(std::atoi(line->c_str() + 5));

  Child daemon;
  std::uint16_t daemon_port = 0;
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
  std::uint16_t nginx_port = 0;
  for (int attempt = 0; attempt < 5 && nginx_port == 0; ++attempt) {
    std::uint16_t port = free_port();
    const fs::path conf = dir / "nginx" / "nginx.conf";
    std::ofstream(conf) << nginx_conf(dir / "nginx", port, up_port);
    nginx.start({nginx_bin, "-p", (dir / "nginx").string(), "-e",
                 (dir / "nginx" / "error.log").string(), "-c", conf.string()},
                {}, {}, (dir / "nginx.log").string());
    if (wait_ready(nginx, [&] { return http_get_status(port, "/") != 0; })) {
      nginx_port = port;
    } else {
      nginx.stop();
    }
  }
  if (nginx_port == 0) {
    die("nginx did not start; its output:\n" + read_file(dir / "nginx.log") +
        read_file(dir / "nginx" / "error.log"));
  }

  Report report;
  report.rounds = rounds;
  report.events = up_opts.events;
  report.gap_us = up_opts.gap_us;
  report.note = note;
  report.idle_rss_kib = proc_status_kib(daemon.pid(), "VmRSS");
  std::string nginx_version = command_output(nginx_bin + " -v 2>&1");
  if (!nginx_version.empty()) {
    report.note += (report.note.empty() ? "" : ", ") + nginx_version;
  }
  report.workloads = {
      {"json-c1", false, 1, 5000 / scale, 500 / scale, 1},
      {"json-c32", false, 32, 32000 / scale, 3200 / scale, 4},
      {"sse-c1", true, 1, 60 / scale, 3, 1},
      {"sse-c32", true, 32, 320 / scale, 32, 4},
  };
  report.targets = {{"direct", up_port}, {"vosh-daemon", daemon_port}, {"nginx", nginx_port}};

  for (int round = 0; round < rounds; ++round) {
    for (const auto& w : report.workloads) {
      for (const auto& t : report.targets) {
        LoadSpec spec{t.port, w.stream, w.concurrency, w.requests, w.warmup, w.threads};
        std::uint64_t conns_before = upstream_connections(up_port);
        LoadResult r = run_load(spec);
        // The second stats query counts itself.
        report.upstream_conns[w.name][t.name] += upstream_connections(up_port) - conns_before - 1;
        std::fprintf(stderr, "round %d %-8s %-11s %6llu ok %4llu errors %.2f s\n", round + 1,
                     w.name.c_str(), t.name.c_str(), static_cast<unsigned long long>(r.ok),
                     static_cast<unsigned long long>(r.errors), r.seconds);
        report.results[w.name][t.name].merge(r);
      }
    }
  }
  report.peak_rss_kib = proc_status_kib(daemon.pid(), "VmHWM");
  if (!daemon.alive()) die("vosh-daemon died during the run");

  nginx.stop();
  daemon.stop();
  upstream.stop();

  std::string section = report.section();
  std::fputs(section.c_str(), stdout);
  if (!readme.empty()) write_readme(readme, section);
  return 0;
}

// One load against a port, for profiling a proxy by hand.
int run_load_cmd(int argc, char** argv) {
  LoadSpec spec;
  spec.requests = 1000;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> int {
      if (i + 1 >= argc) die("missing value for " + a);
      return std::atoi(argv[++i]);
    };
    if (a == "--port")
      spec.port = static_cast<std::uint16_t>(value());
    else if (a == "--stream")
      spec.stream = true;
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
  if (spec.port == 0) die("--port is required");
  LoadResult r = run_load(spec);
  std::printf(
      "ok %llu errors %llu  %.0f req/s  latency median %.0f p99 %.0f us  ttfb median %.0f p99 "
      "%.0f us\n",
      static_cast<unsigned long long>(r.ok), static_cast<unsigned long long>(r.errors), r.rps(),
      r.latency.median(), r.latency.p99(), r.ttfb.median(), r.ttfb.p99());
  if (spec.stream) {
    std::printf("events %llu coalesced %llu  event delay median %.0f p99 %.0f us\n",
                static_cast<unsigned long long>(r.events),
                static_cast<unsigned long long>(r.coalesced), r.event_delay.median(),
                r.event_delay.p99());
  }
  if (!r.first_error.empty()) std::printf("first error: %s\n", r.first_error.c_str());
  return r.errors == 0 ? 0 : 1;
}

int run_upstream_cmd(int argc, char** argv) {
  UpstreamOptions opts;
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
    try {
      return vosh_bench::run_bench(argc, argv);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vosh-bench: %s\n", e.what());
      return 1;
    }
  }
  std::fprintf(stderr,
               "usage: vosh-bench run --daemon BIN [--nginx BIN] [--readme FILE] [--rounds N] "
               "[--quick] [--note TEXT]\n       vosh-bench upstream [--events N] [--gap-us US]\n"
               "       vosh-bench load --port P [--stream] [--concurrency N] [--requests N] "
               "[--warmup N] [--threads N]\n");
  return 2;
}
