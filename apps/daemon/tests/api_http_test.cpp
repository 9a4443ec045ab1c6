// The control API over HTTP against the built binary, with its own HOME.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using vosh_test::body_of;
using vosh_test::status_line;
using vosh_test::TempDir;

constexpr std::string_view API_KEY = "vk-blackbox_secret_0123456789";
constexpr std::string_view UNAUTHORIZED =
    R"({"code":"unauthorized","message":"missing or invalid IPC bearer token; read ~/.vosh/socket-token"})";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The value of a response header (first occurrence), or empty.
std::string header_of(const std::string& response, std::string_view name) {
  std::string head = response.substr(0, response.find("\r\n\r\n"));
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i)
      same = same && std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    if (same) return line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return {};
}

int status_of(const std::string& response) {
  auto line = status_line(response);
  return line.size() >= 12 ? std::stoi(line.substr(9, 3)) : 0;
}

// The daemon under a temporary HOME whose PATH holds only an empty
// directory, so no tool of the machine is detected.
class DaemonProcess {
 public:
  explicit DaemonProcess(const fs::path& home) : home_(home) {
    fs::create_directories(home / "bin");
    port_ = vosh_test::free_port();
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> args = {VOSH_DAEMON_BIN, "--port", std::to_string(port_), "--upstream",
                                     "http://127.0.0.1:9"};
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "PATH=" + (home / "bin").string(),
                                    "TMPDIR=" + home.string(),
                                    "NO_COLOR=1",
                                    "VOSH_API_KEY=" + std::string(API_KEY),
                                    "VOSH_SKIP_UPSTREAM_PROBE=1"};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      for (auto& e : env) envp.push_back(e.data());
      argv.push_back(nullptr);
      envp.push_back(nullptr);
      ::execve(VOSH_DAEMON_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    ready_ = read_until("vosh-daemon listening on");
    token_ = slurp(home / ".vosh" / "socket-token");
  }
  ~DaemonProcess() {
    stop();
    ::close(out_);
  }

  bool ready() const { return ready_; }
  const std::string& token() const { return token_; }

  // One request; `headers` are raw header lines, each ending in CRLF.
  std::string request(std::string_view method, std::string_view path, std::string headers = "",
                      std::string_view body = {}) const {
    if (!body.empty()) headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    vosh_test::Client c(port_);
    if (!c.connected()) return {};
    c.send(std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           headers + "Connection: close\r\n\r\n");
    c.send(body);
    return c.read_to_eof();
  }
  std::string authed(std::string_view method, std::string_view path) const {
    return request(method, path, "Authorization: Bearer " + token_ + "\r\n");
  }

  // Stops the daemon and returns everything it printed.
  const std::string& stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      read_until({});
    }
    return output_;
  }

 private:
  // Reads output until `marker` (or to EOF when empty).
  bool read_until(std::string_view marker) {
    while (marker.empty() || output_.find(marker) == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return marker.empty();
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  fs::path home_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  int out_ = -1;
  bool ready_ = false;
  std::string token_;
  std::string output_;
};

class ControlApi : public ::testing::Test {
 protected:
  TempDir home;
  std::unique_ptr<DaemonProcess> daemon;

  void start() {
    daemon = std::make_unique<DaemonProcess>(home.path);
    ASSERT_TRUE(daemon->ready()) << daemon->stop();
    ASSERT_EQ(daemon->token().size(), 64u);
  }
};

TEST_F(ControlApi, VersionIsPublicAndUnknownApiPathsGetTheDataPlane404) {
  start();
  for (std::string auth : {"", "Authorization: Bearer wrong\r\n"}) {
    auto r = daemon->request("GET", "/api/version", auth);
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(header_of(r, "content-type"), "application/json");
    EXPECT_EQ(body_of(r), R"({"ipc_version":"1.0","daemon_version":"0.3.5"})");
  }
  auto r = daemon->request("GET", "/api/no-such-thing");
  EXPECT_EQ(status_of(r), 404) << r;
  EXPECT_EQ(body_of(r),
            R"({"error":{"message":"no such route: /api/no-such-thing","type":"vosh_proxy"}})");
}

TEST_F(ControlApi, BearerCheckAcceptsAndRefusesAuthorizationForms) {
  start();
  const std::string t = daemon->token();
  // 401 = refused by the bearer check; 400 = refused earlier by the HTTP
  // parser, which does not take a DEL byte in a header value.
  const std::pair<std::string, int> cases[] = {
      {"Authorization: Bearer " + t + "\r\n", 200},
      {"Authorization: bearer " + t + "\r\n", 200},
      {"Authorization: BEARER " + t + "\r\n", 200},
      {"Authorization: Bearer\t" + t + "\r\n", 200},
      {"Authorization: Bearer   " + t + "   \r\n", 200},
      {"", 401},
      {"Authorization: Bearer\r\n", 401},
      {"Authorization: Bearer \r\n", 401},
      {"Authorization: Token " + t + "\r\n", 401},
      {"Authorization: Bearer:" + t + "\r\n", 401},
      {"Authorization: " + t + "\r\n", 401},
      {"Authorization: Bearer " + t + "0\r\n", 401},
      {"Authorization: Bearer " + t.substr(1) + "\r\n", 401},
      {"Authorization: Bearer " + t + "\x7f\r\n", 400},
      {"Authorization: Bearer " + t + "\xc3\xa9\r\n", 401},
      {"Authorization: Bearer " + t + "\x80\r\n", 401},
      {"Authorization: Bearer x\r\nAuthorization: Bearer " + t + "\r\n", 401},
      {"Authorization: Bearer " + t + "\r\nAuthorization: Bearer x\r\n", 200},
  };
  for (const auto& [headers, status] : cases) {
    auto r = daemon->request("GET", "/api/tools", headers);
    SCOPED_TRACE(headers);
    EXPECT_EQ(status_of(r), status) << r;
    if (status == 401) {
      EXPECT_EQ(header_of(r, "content-type"), "application/json");
      EXPECT_EQ(header_of(r, "www-authenticate"), "");
      EXPECT_EQ(body_of(r), UNAUTHORIZED);
    }
  }
}

TEST_F(ControlApi, EveryGuardedRouteRefusesAMissingOrWrongToken) {
  start();
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/status"},
      {"GET", "/api/tools"},
      {"POST", "/api/tools/reset"},
      {"POST", "/api/tools/connect-batch"},
      {"POST", "/api/tools/codex/connect"},
      {"POST", "/api/tools/codex/disconnect"},
      {"GET", "/api/logs/tail?lines=5"},
      {"GET", "/api/metrics"},
      {"POST", "/api/key"},
      {"DELETE", "/api/key"},
      {"GET", "/api/key"},
      {"POST", "/api/proxy/start"},
      {"POST", "/api/proxy/stop"},
      {"POST", "/api/proxy/pause"},
      {"POST", "/api/proxy/resume"},
      {"GET", "/api/menu"},
      {"GET", "/api/activity"},
      {"GET", "/api/activity/01J0000000000000000000000"},
      {"GET", "/api/spend"},
      {"GET", "/api/diagnostics"},
      {"POST", "/api/diagnostics/test"},
      {"POST", "/api/routing-preview"},
      {"GET", "/api/notifications"},
      {"POST", "/api/notifications/n1/ack"},
      {"POST", "/api/notifications/ack-all"},
      {"GET", "/api/tiers"},
      {"POST", "/api/tools/detect"},
  };
  for (auto [method, path] : routes) {
    for (std::string auth : {"", "Authorization: Bearer 0000\r\n"}) {
      auto r = daemon->request(method, path, auth);
      EXPECT_EQ(status_of(r), 401) << method << " " << path << "\n" << r;
      EXPECT_EQ(body_of(r), UNAUTHORIZED);
    }
  }
}

TEST_F(ControlApi, JsonBodiesAreCheckedForTypeThenSyntaxThenFitAfterTheToken) {
  start();
  const std::string auth = "Authorization: Bearer " + daemon->token() + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string headers;
    std::string body;
    std::string fault;
  };
  const Case cases[] = {
      {auth, R"({"api_key":"vk-0123456789abcdefghij"})",
       "Expected request with `Content-Type: application/json`"},
      {auth + "Content-Type: text/plain\r\n", "{",
       "Expected request with `Content-Type: application/json`"},
      {auth + json, R"({"api_key":)", "Failed to parse the request body as JSON"},
      {auth + json, R"({"key":"vk-0123456789abcdefghij"})",
       "Failed to deserialize the JSON body into the target type"},
      {auth + json, R"({"api_key":42})",
       "Failed to deserialize the JSON body into the target type"},
      {auth + json, std::string(2 * 1024 * 1024 + 1, ' '), "Failed to buffer the request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    auto r = daemon->request("POST", "/api/key", c.headers, c.body);
    EXPECT_EQ(status_of(r), 400) << r;
    EXPECT_EQ(header_of(r, "content-type"), "application/json");
    EXPECT_EQ(body_of(r),
              R"({"code":"bad_request","message":"invalid request body: )" + c.fault + R"("})");
  }
  // The token is checked first: the malformed body is never read.
  auto r = daemon->request("POST", "/api/key", json, "{");
  EXPECT_EQ(status_of(r), 401) << r;
  EXPECT_EQ(body_of(r), UNAUTHORIZED);
}

TEST_F(ControlApi, ConnectListAndDisconnectCodexEndToEnd) {
  const fs::path config = home.path / ".codex" / "config.toml";
  const std::string original = "# mine\nmodel = \"o3\"\n";
  spit(config, original);
  start();

  auto listed = daemon->authed("GET", "/api/tools");
  ASSERT_EQ(status_of(listed), 200) << listed;
  EXPECT_EQ(header_of(listed, "content-type"), "application/json");
  auto tools = nlohmann::json::parse(body_of(listed));
  ASSERT_EQ(tools.size(), 1u) << tools;
  EXPECT_EQ(tools[0]["id"], "codex");
  EXPECT_EQ(tools[0]["status"], "unconfigured");
  EXPECT_TRUE(tools[0]["receipt"].is_null());
  EXPECT_TRUE(body_of(listed).starts_with(R"([{"descriptor":{"id":"codex",)")) << listed;

  auto connected = daemon->authed("POST", "/api/tools/codex/connect");
  ASSERT_EQ(status_of(connected), 200) << connected;
  const std::string receipt_text = body_of(connected);
  EXPECT_TRUE(receipt_text.starts_with(R"({"tool":"codex","managed_hash":")")) << receipt_text;
  auto receipt = nlohmann::json::parse(receipt_text);
  EXPECT_EQ(receipt["config_path"], config.string());
  EXPECT_NE(slurp(config), original);

  auto manifest = nlohmann::json::parse(slurp(home.path / ".vosh" / "manifest.json"));
  EXPECT_EQ(manifest["tools"]["codex"]["managed_hash"], receipt["managed_hash"]);

  auto routed = nlohmann::json::parse(body_of(daemon->authed("GET", "/api/tools")));
  EXPECT_EQ(routed[0]["status"], "routed");
  EXPECT_EQ(routed[0]["receipt"], receipt);

  auto disconnected = daemon->authed("POST", "/api/tools/codex/disconnect");
  ASSERT_EQ(status_of(disconnected), 200) << disconnected;
  EXPECT_EQ(body_of(disconnected), R"({"tool":"codex","restored_from_backup":true})");
  EXPECT_EQ(slurp(config), original);
  EXPECT_FALSE(fs::exists(home.path / ".codex" / "vosh.config.toml"));
  manifest = nlohmann::json::parse(slurp(home.path / ".vosh" / "manifest.json"));
  EXPECT_TRUE(manifest["tools"].empty()) << manifest;

  auto again = daemon->authed("POST", "/api/tools/codex/disconnect");
  EXPECT_EQ(body_of(again), R"({"tool":"codex","restored_from_backup":false})");

  const std::string log = daemon->stop();
  EXPECT_NE(log.find("tool wired via /api/tools/codex/connect tool=codex"), std::string::npos)
      << log;
  EXPECT_NE(log.find("tool unwired via /api/tools/codex/disconnect tool=codex restored=true"),
            std::string::npos)
      << log;
}

TEST_F(ControlApi, UnknownToolIdsAnswer404AndTouchNothing) {
  start();
  for (const char* path : {"/api/tools/nope/connect", "/api/tools/nope/disconnect"}) {
    auto r = daemon->authed("POST", path);
    EXPECT_EQ(status_of(r), 404) << r;
    EXPECT_EQ(header_of(r, "content-type"), "application/json");
    EXPECT_EQ(body_of(r), R"({"code":"tool_not_found","message":"no such tool: nope"})");
  }
  auto bad = daemon->authed("POST", "/api/tools/%ff/connect");
  EXPECT_EQ(status_of(bad), 400) << bad;
  EXPECT_FALSE(fs::exists(home.path / ".vosh" / "manifest.json"));
  EXPECT_EQ(daemon->stop().find("tool wired"), std::string::npos);
}

TEST_F(ControlApi, NoToolFoundGivesEmptyLists) {
  start();
  for (const char* method_path : {"GET /api/tools", "POST /api/tools/detect"}) {
    std::string_view mp(method_path);
    auto r = daemon->authed(mp.substr(0, mp.find(' ')), mp.substr(mp.find(' ') + 1));
    EXPECT_EQ(status_of(r), 200) << r;
    EXPECT_EQ(body_of(r), "[]");
  }
}

TEST_F(ControlApi, TheApiKeyAppearsInNoAnswerLogOrDataFile) {
  spit(home.path / ".codex" / "config.toml", "");
  start();
  std::string answers;
  for (auto [m, p] : {std::pair{"GET", "/api/version"},
                      {"GET", "/api/tools"},
                      {"POST", "/api/tools/detect"},
                      {"POST", "/api/tools/codex/connect"},
                      {"GET", "/api/tools"},
                      {"POST", "/api/tools/codex/disconnect"},
                      {"POST", "/api/tools/codex/connect"}}) {
    answers += daemon->authed(m, p);
  }
  const std::string log = daemon->stop();
  EXPECT_EQ(answers.find(API_KEY), std::string::npos);
  EXPECT_EQ(log.find(API_KEY), std::string::npos) << log;
  for (const auto& entry : fs::recursive_directory_iterator(home.path / ".vosh")) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(slurp(entry.path()).find(API_KEY), std::string::npos) << entry.path();
  }
  // Codex reads the key from the environment, never from its files.
  EXPECT_EQ(slurp(home.path / ".codex" / "config.toml").find(API_KEY), std::string::npos);
}

}  // namespace
