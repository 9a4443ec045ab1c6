#include "diagnostics.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "activity_log.hpp"
#include "fake_upstream.hpp"
#include "log_buffer.hpp"

namespace vosh_daemon {
namespace {

namespace asio = boost::asio;
namespace ipc = vosh_core::ipc;
using namespace std::chrono_literals;
using vosh_core::Result;
using vosh_test::FakeUpstream;
using vosh_test::Gate;
using vosh_test::http_response;
using vosh_test::ReceivedRequest;
using vosh_test::TestPki;
using vosh_test::UpstreamConn;

// Runs one coroutine to its end on the calling thread. io.run() returns once no work is left, so
// the future is already settled when get() is called, and an exception from the coroutine is
// rethrown there. The callable passed in lives until this function returns, which is what keeps
// the captures of a coroutine lambda valid while it is suspended.
template <class F>
auto run_on_io(F&& make) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, make(io), asio::use_future);
  io.run();
  return fut.get();
}

std::shared_ptr<HttpClient> client_for(asio::io_context& io, HttpClientOptions o = {}) {
  // Proxy settings in the developer's environment must not divert requests meant for a loopback
  // server.
  o.use_env_proxy = false;
  return *HttpClient::create(io.get_executor(), o);
}

diagnostics::ProbeResult probe(const std::string& base, HttpClientOptions o = {}) {
  return run_on_io([&](asio::io_context& io) -> asio::awaitable<diagnostics::ProbeResult> {
    // The client is a local of the coroutine, so it is destroyed before the io_context it runs on.
    auto client = client_for(io, o);
    co_return co_await diagnostics::ping_upstream(*client, base);
  });
}

// A loopback port with nothing listening on it.
std::uint16_t closed_port() {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor closes on return, leaving a number that
  // nobody listens on, so a connection attempt is refused.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

FakeUpstream::Handler answer(int status) {
  // The status is captured by value because the handler runs long after this call has returned.
  return [status](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(status, "")); };
}

TEST(Diagnostics, ProbeUrlDropsEveryTrailingSlash) {
  // All trailing slashes go, not just one: "/v2///" becomes "/v2/health". An empty base still
  // yields a path, though not a URL that can be fetched.
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example.test", "https://api.example.test/health"},
      {"https://api.example.test/", "https://api.example.test/health"},
      {"https://api.example.test/v2///", "https://api.example.test/v2/health"},
      {"", "/health"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(diagnostics::probe_url(base), url) << base;
}

TEST(Diagnostics, AnyHttpAnswerIsReachable) {
  // Reachable means that an HTTP answer arrived; even a 503 counts.
  for (const int status : {200, 404, 503}) {
    SCOPED_TRACE(status);
    FakeUpstream up(answer(status));
    const auto r = probe(up.url("/base//"));
    EXPECT_TRUE(r.reachable);
    EXPECT_TRUE(r.latency_ms.has_value());
    // The flag is optional. Comparing with false requires a value to be present, so plain HTTP
    // reads as "not TLS", while an unreachable upstream leaves it empty.
    EXPECT_EQ(r.tls, false);
    const auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "HEAD");
    EXPECT_EQ(reqs[0].target, "/base/health");
  }
}

TEST(Diagnostics, UpperCaseSchemeIsProbedButNotCountedAsTls) {
  FakeUpstream up(answer(200));
  // The URL is put together by hand because the upper-case scheme is the input under test.
  const auto r = probe("HTTP://127.0.0.1:" + std::to_string(up.port()));
  EXPECT_TRUE(r.reachable);
  EXPECT_EQ(r.tls, false);
}

TEST(Diagnostics, VerifiedTlsGivesTheTlsFlag) {
  // The certificate has to name the host that is probed, or verification would fail even with the
  // CA loaded.
  const auto pki = TestPki::make({"127.0.0.1"});
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("vosh-diag-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  pki.write_ca(dir / "ca.pem");
  FakeUpstream up(answer(204), &pki);

  HttpClientOptions trusting;
  trusting.extra_ca_file = (dir / "ca.pem").string();
  const auto ok = probe(up.url(), trusting);
  EXPECT_TRUE(ok.reachable);
  EXPECT_EQ(ok.tls, true);

  // Without the test CA the certificate fails verification: unreachable.
  const auto refused = probe(up.url());
  EXPECT_FALSE(refused.reachable);
  EXPECT_FALSE(refused.latency_ms);
  EXPECT_FALSE(refused.tls);
  // The checks above are EXPECT, not ASSERT, so a failed one still reaches this cleanup.
  std::filesystem::remove_all(dir);
}

TEST(Diagnostics, UnreachableGivesNullMembers) {
  // Three separate ways to fail: no base at all, text that is not a URL, and a valid URL whose
  // connection is refused. All must look the same to the caller.
  for (const std::string& base : std::vector<std::string>{
           "", "not a url", "http://127.0.0.1:" + std::to_string(closed_port())}) {
    SCOPED_TRACE(base);
    const auto r = probe(base);
    EXPECT_FALSE(r.reachable);
    EXPECT_FALSE(r.latency_ms);
    EXPECT_FALSE(r.tls);
  }
}

TEST(Diagnostics, SilentUpstreamIsCutOffByTheProbeLimit) {
  // Declared before the upstream so that it outlives the handler, which holds it by reference.
  Gate release;
  FakeUpstream up([&](UpstreamConn&, const ReceivedRequest&) { release.wait(); });
  HttpClientOptions patient;  // the client alone would wait far longer
  patient.read_timeout = std::chrono::minutes(10);
  const auto r = probe(up.url(), patient);
  // The handler is still blocked in wait() here; it has to be let go before the upstream is torn
  // down.
  release.open();
  EXPECT_FALSE(r.reachable);
  EXPECT_FALSE(r.latency_ms);
}

TEST(DiagnosticsCache, FreshForFiftyNineWholeSeconds) {
  DiagnosticsCache cache;
  // Times are passed in explicitly, so expiry is tested without sleeping. An age of 59.999 s still
  // counts as fresh, and exactly 60 s is stale.
  const auto t = DiagnosticsCache::Clock::now();
  EXPECT_FALSE(cache.get_fresh_at(t));
  ipc::DiagnosticsReport report;
  report.daemon_uptime_secs = 7;
  cache.store_at(report, t);
  EXPECT_EQ(cache.get_fresh_at(t)->daemon_uptime_secs, 7u);
  EXPECT_TRUE(cache.get_fresh_at(t + 59s + 999ms));
  EXPECT_FALSE(cache.get_fresh_at(t + 60s));
  EXPECT_FALSE(cache.get_fresh_at(t + 1h));
  report.daemon_uptime_secs = 8;
  cache.store_at(report, t + 60s);  // a new store replaces a stale one
  EXPECT_EQ(cache.get_fresh_at(t + 61s)->daemon_uptime_secs, 8u);
  cache.store(report);
  EXPECT_TRUE(cache.get_fresh());
}

TEST(Diagnostics, RecentErrorsKeepsTheNewestTwentyErrorLines) {
  std::vector<ipc::LogLine> lines;
  for (int i = 0; i < 500; ++i) {
    // Matches 3, 13, ... 493. The newest twenty start at 493 - 19 * 10 = 303, and the result stays
    // in oldest-first order. Other even lines carry lower-case "error", which must not match.
    const bool err = i % 10 == 3;  // 50 error lines
    lines.push_back({"t", err ? "ERROR" : (i % 2 ? "WARN" : "error"), std::to_string(i)});
  }
  const auto kept = diagnostics::recent_errors(lines);
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front().message, "303");
  EXPECT_EQ(kept.back().message, "493");
  for (const auto& l : kept) EXPECT_EQ(l.level, "ERROR");
  // The level is compared exactly: a trailing space is enough to exclude a line.
  EXPECT_TRUE(diagnostics::recent_errors({{"t", "WARN", "w"}, {"t", "ERROR ", "x"}}).empty());
}

TEST(Diagnostics, RequestOutcomeTexts) {
  ipc::ActivityEntry e;
  e.status_code = 204;
  EXPECT_EQ(diagnostics::request_outcome(e), "ok");
  e.status_code = 502;
  EXPECT_EQ(diagnostics::request_outcome(e), "error: status 502");
  // The status is still 502, so this shows that a message takes precedence over the status code.
  e.error_message = "upstream reset";
  EXPECT_EQ(diagnostics::request_outcome(e), "error: upstream reset");
}

// A connector whose wiring state is fixed by the test.
class FixedConnector final : public vosh_core::ToolConnector {
 public:
  FixedConnector(std::string id, Result<vosh_core::ToolStatus> status)
      : id_(std::move(id)), status_(std::move(status)) {}
  vosh_core::ToolId id() const override { return vosh_core::ToolId(id_); }
  std::string name() const override { return id_; }
  std::vector<std::filesystem::path> config_paths() const override { return {}; }
  Result<std::optional<vosh_core::ToolDescriptor>> detect() const override { return std::nullopt; }
  Result<vosh_core::InstallReceipt> install(const vosh_core::ProxyConfig&,
                                            vosh_core::ManifestStore&) const override {
    // Fails so that an unexpected install would surface as an error.
    return vosh_core::fail(vosh_core::VoshError::other("unused"));
  }
  Result<void> uninstall(const vosh_core::InstallReceipt&,
                         vosh_core::ManifestStore&) const override {
    return {};
  }
  Result<vosh_core::ToolStatus> status(
      const std::optional<vosh_core::InstallReceipt>& receipt) const override {
    seen_receipt = receipt.has_value();
    return status_;
  }
  // Mutable because status() is const yet has to record whether it was handed a receipt.
  mutable bool seen_receipt = false;

 private:
  std::string id_;
  Result<vosh_core::ToolStatus> status_;
};

// Every read gives the manifest or error fixed at construction. Writes report success but change
// nothing.
class MemoryStore final : public vosh_core::ManifestStore {
 public:
  explicit MemoryStore(Result<vosh_core::Manifest> m) : manifest_(std::move(m)) {}
  Result<vosh_core::Manifest> read() override { return manifest_; }
  Result<void> write(const vosh_core::Manifest&) override { return {}; }
  Result<std::filesystem::path> snapshot(const vosh_core::ToolId&,
                                         const std::filesystem::path& p) override {
    return p;
  }
  Result<void> restore(const vosh_core::ToolId&, const std::filesystem::path&) override {
    return {};
  }

 private:
  Result<vosh_core::Manifest> manifest_;
};

// Builds a state with one connector per wiring case, including one whose status call fails. The
// ids are added out of alphabetical order, so sorted rows cannot be an accident of insertion. The
// default log buffer is created anew on each call and never shared between states.
ControlState state_with(Result<vosh_core::Manifest> manifest, std::string upstream,
                        std::shared_ptr<LogBuffer> logs = LogBuffer::create()) {
  using vosh_core::ToolStatus;
  std::vector<std::unique_ptr<vosh_core::ToolConnector>> connectors;
  connectors.push_back(std::make_unique<FixedConnector>("zed", ToolStatus::Routed));
  connectors.push_back(std::make_unique<FixedConnector>("codex", ToolStatus::Drifted));
  connectors.push_back(std::make_unique<FixedConnector>("aider", ToolStatus::Disconnected));
  connectors.push_back(std::make_unique<FixedConnector>("goose", ToolStatus::Orphaned));
  connectors.push_back(std::make_unique<FixedConnector>(
      "cline", vosh_core::fail(vosh_core::VoshError::other("unreadable"))));
  vosh_core::ProxyConfig config;
  config.upstream_base = std::move(upstream);
  auto state = ControlState::create(config, std::move(connectors),
                                    std::make_unique<MemoryStore>(std::move(manifest)),
                                    std::move(logs), "token");
  return state;
}

TEST(Diagnostics, ToolRowsInIdOrderWithTheirWiringState) {
  vosh_core::Manifest manifest;
  vosh_core::InstallReceipt receipt;
  receipt.tool = vosh_core::ToolId("zed");
  manifest.tools.emplace("zed", receipt);
  auto state = state_with(manifest, "http://127.0.0.1:1");
  auto tool_entry = build_entry({}, "zed", 500, 0, 0, std::nullopt);
  // Copied first, because the entry is moved into the log on the next line.
  const auto ts = tool_entry.summary.ts;
  state.activity_log->push(std::move(tool_entry));
  // Newer than zed's entry but tied to no tool, so it must not change any row.
  state.activity_log->push(build_entry({}, std::nullopt, 200, 0, 0, std::nullopt));

  const auto rows = diagnostics::compile_tools_health(state);
  struct Want {
    const char* tool;
    bool wired;
    bool drift;
  };
  // Routed and Drifted both count as wired, and only Drifted sets drift. Disconnected, Orphaned
  // and a failed status call give neither, but the tool keeps its row.
  const Want want[] = {{"aider", false, false},
                       {"cline", false, false},
                       {"codex", true, true},
                       {"goose", false, false},
                       {"zed", true, false}};
  ASSERT_EQ(rows.size(), std::size(want));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].tool);
    EXPECT_EQ(rows[i].tool.str(), want[i].tool);
    EXPECT_EQ(rows[i].wired, want[i].wired);
    EXPECT_EQ(rows[i].drift_detected, want[i].drift);
  }
  EXPECT_EQ(rows[4].last_request_ts, ts);
  EXPECT_EQ(rows[4].last_request_outcome, "error: status 500");
  EXPECT_FALSE(rows[0].last_request_ts);
  EXPECT_FALSE(rows[0].last_request_outcome);
  const auto& zed =
      static_cast<const FixedConnector&>(*state.connectors->at(vosh_core::ToolId("zed")));
  EXPECT_TRUE(zed.seen_receipt);

  // An unreadable manifest yields no rows at all, even though the connectors are present.
  auto broken =
      state_with(vosh_core::fail(vosh_core::VoshError::json("bad manifest")), "http://127.0.0.1:1");
  EXPECT_TRUE(diagnostics::compile_tools_health(broken).empty());
}

TEST(Diagnostics, RunBuildsTheWholeReport) {
  FakeUpstream up(answer(200));
  auto logs = LogBuffer::create();
  for (int i = 0; i < 30; ++i) logs->push({"t", "ERROR", "early " + std::to_string(i)});
  for (int i = 0; i < 500; ++i) logs->push({"t", "INFO", "later"});
  // The added slash must not show up in the request as "//health".
  auto state = state_with(vosh_core::Manifest{}, up.url() + "/", logs);

  // Taken before the run, as a lower bound for the report's timestamp.
  const auto before = vosh_core::now_utc();
  const auto report =
      run_on_io([&](asio::io_context& io) -> asio::awaitable<ipc::DiagnosticsReport> {
        auto client = client_for(io);
        co_return co_await diagnostics::run(state, *client);
      });
  EXPECT_TRUE(report.upstream_reachable);
  EXPECT_TRUE(report.upstream_latency_ms);
  EXPECT_EQ(report.upstream_tls_valid, false);
  // The manifest is empty, so the rows come from the connectors, not from installed receipts.
  EXPECT_EQ(report.tools_health.size(), 5u);
  // The error lines are older than the last 500 lines: none is reported.
  EXPECT_TRUE(report.recent_errors.empty());
  EXPECT_GE(report.generated_at, before);
  EXPECT_LT(report.daemon_uptime_secs, 3600u);
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].target, "/health");
}

}  // namespace
}  // namespace vosh_daemon
