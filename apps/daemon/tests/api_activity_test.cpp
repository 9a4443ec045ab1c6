/*
 * Drives the log, activity and notification endpoints of the control API through an ApiDaemon and
 * checks status codes and bodies. Each test builds its own daemon and seeds the data straight
 * through d.state(), so a request sees what the test pushed. Some answers are parsed and checked
 * by member, while others are compared as raw text, which also fixes the order of the JSON members
 * and the way numbers are written.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "activity_log.hpp"
#include "api_harness.hpp"

namespace {

using vosh_test::ApiDaemon;

void fill_ring(const ApiDaemon& d, int n) {
  for (int i = 0; i < n; ++i)
    d.state().log_buffer->push({"t", "INFO", "line " + std::to_string(i)});
}

TEST(ApiLogs, TailCountsAreClampedAndBadQueriesAre400) {
  ApiDaemon d;
  vosh_core::log::uninstall();  // only the lines pushed here
  fill_ring(d, 150);
  struct Case {
    std::string query;
    std::size_t lines;
    bool truncated;
  };
  // With 150 lines held, truncated tells whether older lines were left out: the default of 100
  // gives true, 5000 gives all 150 and false. A count of 0 is raised to 1, a plus sign works both
  // raw and escaped, and the unknown keys x and offset are ignored.
  const Case cases[] = {
      {"", 100, true},          {"?lines=0", 1, true},  {"?lines=5000", 150, false},
      {"?lines=%2B7", 7, true}, {"?lines=+7", 7, true}, {"?lines=200&x=1", 150, false},
      {"?offset=3", 100, true},
  };
  for (const auto& c : cases) {
    auto r = d.get("/api/logs/tail" + c.query);
    // A fatal check, because parse() throws on a body that is not JSON.
    ASSERT_EQ(r.status, 200) << c.query;
    auto tail = nlohmann::json::parse(r.body);
    EXPECT_EQ(tail["lines"].size(), c.lines) << c.query;
    EXPECT_EQ(tail["lines"].back()["message"], "line 149") << c.query;
    EXPECT_EQ(tail["truncated"], c.truncated) << c.query;
  }
  // Raw text is compared because a parsed nlohmann::json sorts its keys and would hide a changed
  // member order.
  EXPECT_EQ(d.get("/api/logs/tail?lines=1").body,
            R"({"lines":[{"ts":"t","level":"INFO","message":"line 149"}],"truncated":true})");

  // Covers a negative, an empty, a non-numeric and a repeated value, a byte that is not UTF-8,
  // 2^64 (one more than 64 unsigned bits can hold) and a sign without digits.
  for (const char* bad : {"?lines=-1", "?lines=", "?lines=abc", "?lines=1&lines=2", "?lines=%FF",
                          "?lines=18446744073709551616", "?lines=+"}) {
    auto r = d.get(std::string("/api/logs/tail") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.content_type, "text/plain; charset=utf-8") << bad;
  }

  fill_ring(d, 2000);  // the ring has now dropped lines
  EXPECT_EQ(nlohmann::json::parse(d.get("/api/logs/tail?lines=1000").body)["truncated"], true);
}

TEST(ApiActivity, PagesOldestFirstAndDetailsAnEntry) {
  ApiDaemon d;
  EXPECT_EQ(d.get("/api/activity").body, "[]");
  for (const char* id : {"e1", "e2", "e3"}) {
    vosh_core::ipc::ActivityEntry e;
    e.summary.id = id;
    e.summary.model_used = "claude-haiku-4-5";
    e.summary.tier_used = "vosh-fast";
    e.summary.cost_usd = 0.01;
    e.summary.latency_ms = 40;
    // All three entries share one timestamp, so the listing order checked below comes from the
    // order of the pushes.
    e.summary.ts = *vosh_core::parse_rfc3339("2025-01-31T09:04:05Z");
    e.tokens_in = 10;
    e.tokens_out = 2000;
    e.status_code = 200;
    d.state().activity_log->push(e);
  }
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // The limit picks the newest entries but still lists them oldest first, so 2 of e1, e2, e3 gives
  // e2, e3. A limit of 0 acts as 1, and offset skips nothing.
  const Case cases[] = {{"", {"e1", "e2", "e3"}},
                        {"?limit=0", {"e3"}},
                        {"?limit=2", {"e2", "e3"}},
                        {"?limit=1000&offset=1", {"e1", "e2", "e3"}}};
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& e : nlohmann::json::parse(d.get("/api/activity" + c.query).body))
      ids.push_back(e["summary"]["id"]);
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  EXPECT_EQ(d.get("/api/activity?limit=x").status, 400);

  auto detail = d.get("/api/activity/e2");
  EXPECT_EQ(detail.status, 200);
  EXPECT_EQ(
      detail.body,
      R"({"entry":{"summary":{"id":"e2","tool_id":null,"model_used":"claude-haiku-4-5","tier_used":"vosh-fast",)"
      R"("cost_usd":0.01,"latency_ms":40,"ts":"2025-01-31T09:04:05Z"},"tokens_in":10,"tokens_out":2000,)"
      R"("status_code":200,"error_message":null},"classifier_category":null,"classifier_confidence":null,)"
      R"("engines_applied":[],"candidates_considered":[],"rationale":"Routed via vosh-fast bandit.",)"
      R"("cost_vs_flagship_usd":0.08,"baseline_flagship_model":"claude-opus-4-6"})");
  // Ids match case-sensitively, so E2 does not find e2. The error code is tool_not_found although
  // the thing looked up is an activity entry.
  auto missing = d.get("/api/activity/E2");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"tool_not_found","message":"no activity entry with id=E2"})");
}

TEST(ApiNotifications, ListAcknowledgeAndAcknowledgeAll) {
  ApiDaemon d;
  EXPECT_EQ(d.get("/api/notifications").body, "[]");
  // Acknowledging everything in an empty list succeeds with a count of 0, whereas a single unknown
  // id is a 404.
  EXPECT_EQ(d.post("/api/notifications/ack-all").body, R"({"acknowledged":0})");
  EXPECT_EQ(d.post("/api/notifications/n1/ack").status, 404);

  d.state().notifications->with_entries([](std::vector<vosh_core::ipc::NotificationEntry>& list) {
    for (const char* id : {"n1", "n2", "n3"}) {
      vosh_core::ipc::NotificationEntry n;
      n.id = id;
      n.kind = vosh_core::ipc::NotificationKind::DriftDetected;
      n.title = "T";
      n.body = "B";
      n.created_at = *vosh_core::parse_rfc3339("2025-01-31T09:04:05Z");
      list.push_back(n);
    }
  });
  const std::string n2_read =
      R"({"id":"n2","kind":"drift_detected","title":"T","body":"B","created_at":"2025-01-31T09:04:05Z","read":true,"deep_link":null})";
  // The second acknowledgement of n2 must answer exactly like the first, so a client may repeat
  // the request.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(d.post("/api/notifications/n2/ack").body, n2_read);
  auto ids = [&](std::string q) {
    std::vector<std::string> out;
    for (const auto& n : nlohmann::json::parse(d.get("/api/notifications" + q).body))
      out.push_back(n["id"]);
    return out;
  };
  EXPECT_EQ(ids("?unread=true"), (std::vector<std::string>{"n1", "n3"}));
  // unread=false switches the filter off; it does not select the entries already read.
  EXPECT_EQ(ids("?unread=false"), (std::vector<std::string>{"n1", "n2", "n3"}));
  for (const char* bad : {"?unread=True", "?unread=1", "?unread="}) {
    EXPECT_EQ(d.get(std::string("/api/notifications") + bad).status, 400) << bad;
  }
  // The count covers entries that change state: n2 was read before, so 2 of the 3 are counted, and
  // the repeat finds none left.
  EXPECT_EQ(d.post("/api/notifications/ack-all").body, R"({"acknowledged":2})");
  EXPECT_EQ(d.post("/api/notifications/ack-all").body, R"({"acknowledged":0})");
  EXPECT_EQ(ids("?unread=true"), std::vector<std::string>{});
  auto missing = d.post("/api/notifications/zz/ack");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"code":"tool_not_found","message":"no notification with id=zz"})");
  EXPECT_EQ(nlohmann::json::parse(d.get("/api/menu").body)["unread_notifications"], 0);
}

}  // namespace
