#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "activity_log.hpp"
#include "api_harness.hpp"
#include "fake_upstream.hpp"

namespace {

using vosh_core::ipc::ActivityEntry;
using vosh_test::ApiDaemon;

ActivityEntry entry(std::string id, vosh_core::UtcTime ts, std::string tier, double cost,
                    std::uint32_t tokens_out) {
  ActivityEntry e;
  e.summary.id = std::move(id);
  e.summary.model_used = "m";
  e.summary.tier_used = std::move(tier);
  e.summary.cost_usd = cost;
  e.summary.latency_ms = 12;
  e.summary.ts = ts;
  e.tokens_in = 5;
  e.tokens_out = tokens_out;
  e.status_code = 200;
  return e;
}

TEST(ApiStatus, StatusMetricsAndTiersInFieldOrder) {
  ApiDaemon d("https://up.example", "");
  const std::regex status(
      R"(\{"ipc_version":"1\.0","daemon_version":"0\.3\.5","uptime_secs":\d+,"api_key_configured":false,)"
      R"("upstream_base":"https://up\.example","listen_port":7878,"proxy_state":"running","paused":false\})");
  auto s = d.get("/api/status");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.content_type, "application/json");
  EXPECT_TRUE(std::regex_match(s.body, status)) << s.body;
  // A one-space key counts as configured.
  d.state().proxy_config->value.api_key = " ";
  EXPECT_EQ(nlohmann::json::parse(d.get("/api/status").body)["api_key_configured"], true);

  auto& m = *d.state().metrics;
  m.requests_total = 7;
  m.requests_ok = 5;
  m.requests_err = 2;
  m.bytes_in = 300;
  m.bytes_out = 4096;
  m.in_flight = 1;
  EXPECT_EQ(
      d.get("/api/metrics").body,
      R"({"requests_total":7,"requests_ok":5,"requests_err":2,"bytes_in":300,"bytes_out":4096,"in_flight":1})");

  EXPECT_EQ(
      d.get("/api/tiers").body,
      "[{\"id\":\"vosh-auto\",\"label\":\"Stirrow\",\"description\":\"Vosh picks the right model "
      "per request. Recommended.\",\"recommended\":true},"
      "{\"id\":\"vosh-fast\",\"label\":\"Zipwell\",\"description\":\"Fastest and cheapest "
      "\u2014 Haiku 4.5, Gemini Flash, DeepSeek mini.\",\"recommended\":false},"
      "{\"id\":\"vosh-standard\",\"label\":\"Tarrabel\",\"description\":\"Balanced cost and "
      "quality \u2014 Sonnet 4.6, Gemini Pro, GPT-5 mini.\",\"recommended\":false},"
      "{\"id\":\"vosh-reasoning\",\"label\":\"Pondrel\",\"description\":\"Best quality, slower "
      "and pricier \u2014 Opus 4.7, GPT-5, Gemini 2.5 Pro.\",\"recommended\":false}]");
}

// A user and password in the upstream URL still reach nobody: answers and log lines show
// them as "***", while requests go on to the URL's host.
TEST(ApiStatus, UpstreamCredentialsAreShownAsStars) {
  vosh_test::FakeUpstream up([](vosh_test::UpstreamConn& c, const vosh_test::ReceivedRequest&) {
    c.write(vosh_test::http_response(200, "{}"));
  });
  const std::string live = "http://alice7:s3cret@127.0.0.1:" + std::to_string(up.port()) + "/base";
  ApiDaemon d(live, "k");
  auto forwarded = d.call("POST", "/v1/chat/completions", std::string("{}"));
  EXPECT_EQ(forwarded.status, 200);
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].target, "/base/v1/chat/completions");
  const std::string status = d.get("/api/status").body;
  EXPECT_EQ(nlohmann::json::parse(status)["upstream_base"],
            "http://***@127.0.0.1:" + std::to_string(up.port()) + "/base");
  EXPECT_EQ(d.state().proxy_config->value.upstream_base, live);

  const std::string dead_port = std::to_string(vosh_test::free_port());
  d.state().proxy_config->value.upstream_base = "https://alice7:s3cret@127.0.0.1:" + dead_port;
  auto failed = d.call("POST", "/v1/messages?to=a@b", std::string("{}"));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(nlohmann::json::parse(failed.body)["error"]["message"],
            "send to https://***@127.0.0.1:" + dead_port +
                "/anthropic/v1/messages?to=a@b: connect to 127.0.0.1:" + dead_port +
                ": Connection refused");
  for (const std::string& shown :
       {status, failed.body, d.get("/api/status").body, d.get("/api/menu").body,
        d.get("/api/diagnostics").body, d.log_text()}) {
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("alice7"), std::string::npos) << shown;
  }
}

TEST(ApiSpend, EmptyLogGivesPositiveZeros) {
  ApiDaemon d;
  EXPECT_EQ(d.get("/api/spend").body,
            R"({"today_usd":0.0,"month_usd":0.0,"today_count":0,"month_count":0,)"
            R"("savings_today_usd":0.0,"savings_month_usd":0.0,"by_tier_today":[]})");
  auto menu = d.get("/api/menu");
  EXPECT_EQ(menu.status, 200);
  EXPECT_TRUE(std::regex_match(
      menu.body,
      std::regex(
          R"(\{"status":\{"ipc_version":"1\.0",.*"paused":false\},"account_email":null,)"
          R"("spend_today_usd":0\.0,"savings_today_usd":0\.0,"tools":\[\],"last_route":null,)"
          R"("unread_notifications":0,"built_at":"[^"]+Z","paused":false\})")))
      << menu.body;
}

TEST(ApiSpend, TodayAndMonthWithSavingsAndTierSlices) {
  ApiDaemon d;
  const auto now = vosh_core::now_utc();
  const auto day = vosh_daemon::utc_day_start(now);
  const auto month = vosh_daemon::utc_month_start(now);
  auto& log = *d.state().activity_log;
  log.push(entry("last-month", month - std::chrono::seconds(1), "vosh-fast", 5.0, 100000));
  const bool has_earlier_day = day != month;
  if (has_earlier_day)
    log.push(entry("yesterday", day - std::chrono::seconds(1), "vosh-fast", 1.0, 0));
  log.push(entry("a", day, "vosh-fast", 0.01, 2000));
  log.push(entry("b", now, "vosh-standard", 0.02, 1234));
  log.push(entry("c", now, "vosh-fast", 1.0, 0));  // dearer than the flagship: no savings

  auto spend = d.get("/api/spend").body;
  const std::string month_part =
      has_earlier_day ? R"("month_usd":2.0300000000000002,)" : R"("month_usd":1.03,)";
  const std::string month_count = has_earlier_day ? R"("month_count":4,)" : R"("month_count":3,)";
  EXPECT_EQ(
      spend,
      R"({"today_usd":1.03,)" + month_part + R"("today_count":3,)" + month_count +
          R"("savings_today_usd":0.11553,"savings_month_usd":0.11553,"by_tier_today":[)"
          R"({"tier":"vosh-fast","count":2,"spend_usd":1.01,"fraction":0.9805825242718447},)"
          R"({"tier":"vosh-standard","count":1,"spend_usd":0.02,"fraction":0.019417475728155338}]})");

  auto menu = nlohmann::json::parse(d.get("/api/menu").body);
  EXPECT_EQ(menu["spend_today_usd"], 1.03);
  EXPECT_EQ(menu["savings_today_usd"], 0.11553);
  EXPECT_EQ(menu["last_route"]["id"], "c");
  EXPECT_FALSE(menu["last_route"].contains("tokens_out"));
}

// A model name longer than any real one, asked for or answered, is not taken: many of them
// leave the spend and the activity small, their tier comes from the routing headers and
// their model stays the headers' one.
TEST(ApiSpend, OverlongModelNamesAreNotKept) {
  // The answer names the model the request asked for, as a hosted service echoes it.
  vosh_test::FakeUpstream up([](vosh_test::UpstreamConn& c, const vosh_test::ReceivedRequest& r) {
    c.write(vosh_test::http_response(200, r.body, "x-vosh-cost-usd: 0.01\r\n"));
  });
  ApiDaemon d(up.url(), "k");
  auto ask = [&](const std::string& model) {
    return d.call("POST", "/v1/chat/completions", R"({"model":")" + model + R"("})");
  };
  constexpr int long_names = 40;
  for (int i = 0; i < long_names; ++i) {
    const std::string name = std::to_string(i) + std::string(64 << 10, 'x');
    ASSERT_EQ(ask(name).status, 200) << i;
  }
  const std::string at_limit(256, 'a');
  const std::string past_limit(257, 'b');
  ASSERT_EQ(ask(at_limit).status, 200);
  ASSERT_EQ(ask(past_limit).status, 200);

  const std::size_t total = long_names + 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (d.state().activity_log->size() < total && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(d.state().activity_log->size(), total);

  const std::string spend = d.get("/api/spend").body;
  EXPECT_LT(spend.size(), 1024u) << spend.substr(0, 200);
  const auto spend_json = nlohmann::json::parse(spend);
  std::set<std::string> tiers;
  for (const auto& slice : spend_json["by_tier_today"])
    tiers.insert(slice["tier"].get<std::string>());
  EXPECT_EQ(tiers, (std::set<std::string>{"vosh-fast", at_limit}));

  const std::string activity = d.get("/api/activity?limit=500").body;
  EXPECT_LT(activity.size(), 64u << 10);
  std::multiset<std::string> models;
  for (const auto& e : nlohmann::json::parse(activity))
    models.insert(e["summary"]["model_used"].get<std::string>());
  EXPECT_EQ(models.count("unknown"), total - 1);
  EXPECT_EQ(models.count(at_limit), 1u);
}

}  // namespace
