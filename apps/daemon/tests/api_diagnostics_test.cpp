/*
 * Checks the diagnostics report against a fake upstream that records its requests, so the request
 * count tells a cached answer from a fresh probe. A GET fills the cache and later ones reuse it,
 * while a POST to the test endpoint probes again and replaces the cached report. The second test
 * uses a port without a listener to see a failed probe.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api_harness.hpp"
#include "fake_upstream.hpp"

namespace {

using vosh_test::ApiDaemon;
using vosh_test::FakeUpstream;
using vosh_test::ReceivedRequest;
using vosh_test::UpstreamConn;

TEST(ApiDiagnostics, ProbesTheHealthEndpointAndServesTheCacheForAMinute) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest&) {
    c.write("HTTP/1.1 503 X\r\ncontent-length: 0\r\n\r\n");
  });
  ApiDaemon d(up.url("/base/"), "");
  d.state().log_buffer->push({"t1", "ERROR", "boom"});
  d.state().log_buffer->push({"t2", "WARN", "meh"});

  auto first = d.get("/api/diagnostics");
  ASSERT_EQ(first.status, 200);
  auto report = nlohmann::json::parse(first.body);
  EXPECT_EQ(report["upstream_reachable"], true);  // any status counts
  EXPECT_TRUE(report["upstream_latency_ms"].is_number_unsigned());
  // Over plain http the value is false; null is kept for a probe that got no answer.
  EXPECT_EQ(report["upstream_tls_valid"], false);
  // Only the ERROR line is listed, the WARN line pushed after it is not.
  EXPECT_EQ(report["recent_errors"],
            nlohmann::json::parse(R"([{"ts":"t1","level":"ERROR","message":"boom"}])"));
  EXPECT_EQ(report["tools_health"].size(), d.state().connectors->size());
  // rfind with position 0 tests for a prefix, so the uptime must be the first member.
  EXPECT_EQ(first.body.rfind(R"({"daemon_uptime_secs":)", 0), 0u);
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  // The trailing slash of the base URL must not lead to a double slash.
  EXPECT_EQ(reqs[0].target, "/base/health");

  EXPECT_EQ(d.get("/api/diagnostics").body, first.body);  // from the cache, no probe
  EXPECT_EQ(up.requests().size(), 1u);

  auto test = d.post("/api/diagnostics/test");
  EXPECT_EQ(test.status, 200);
  EXPECT_EQ(up.requests().size(), 2u);
  EXPECT_EQ(d.get("/api/diagnostics").body, test.body);
  EXPECT_EQ(up.requests().size(), 2u);
}

TEST(ApiDiagnostics, UnreachableUpstreamHasNullProbeMembers) {
  ApiDaemon d("http://127.0.0.1:" + std::to_string(vosh_test::free_port()), "");
  auto report = nlohmann::json::parse(d.post("/api/diagnostics/test").body);
  EXPECT_EQ(report["upstream_reachable"], false);
  EXPECT_TRUE(report["upstream_latency_ms"].is_null());
  EXPECT_TRUE(report["upstream_tls_valid"].is_null());
}

}  // namespace
