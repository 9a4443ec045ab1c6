#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/routing_preview.hpp"
#include "api_harness.hpp"
#include "fake_upstream.hpp"

namespace {

using vosh_core::ipc::RoutingPreviewRequest;
using vosh_daemon::routing_preview::local_heuristic;
using vosh_test::ApiDaemon;
using vosh_test::FakeUpstream;
using vosh_test::ReceivedRequest;
using vosh_test::UpstreamConn;

std::string words(std::size_t n, std::string_view sep = " ") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i ? std::string(sep) : "") + "w";
  return out;
}

TEST(LocalHeuristic, TierFromWordsCodeAndHint) {
  struct Case {
    std::string prompt;
    std::optional<std::string> system;
    std::optional<std::string> hint;
    std::string tier;
  };
  const Case cases[] = {
      {words(499), {}, {}, "vosh-fast"},
      {words(500), {}, {}, "vosh-standard"},
      {words(2000), {}, {}, "vosh-standard"},
      {words(2001), {}, {}, "vosh-reasoning"},
      {words(500, "\u3000\t"), {}, {}, "vosh-standard"},  // Unicode white space separates
      {words(499, "\u200b"), {}, {}, "vosh-fast"},        // a zero-width space does not
      {words(9) + " fn main", {}, {}, "vosh-standard"},
      {words(600) + " ```", {}, {}, "vosh-reasoning"},
      {words(3000) + " def f", {}, {}, "vosh-reasoning"},
      {"Class Foo; classify; the end def", {}, {}, "vosh-fast"},
      {"a subclass of", {}, {}, "vosh-standard"},
      {"x", words(499), {}, "vosh-standard"},
      {"x", std::string("fn "), {}, "vosh-standard"},
      {"x", {}, "vosh-auto", "vosh-auto"},
      {"x", {}, "vosh-reasoning", "vosh-reasoning"},
      {words(3000), {}, "vosh-fast", "vosh-fast"},
      {"x", {}, "VOSH-REASONING", "vosh-fast"},
      {"x", {}, "reasoning", "vosh-fast"},
      {"x", {}, "", "vosh-fast"},
      {"   ", {}, {}, "vosh-fast"},
  };
  const std::map<std::string, std::string> models{{"vosh-reasoning", "claude-opus-4-7"},
                                                  {"vosh-standard", "claude-sonnet-4-6"},
                                                  {"vosh-fast", "claude-haiku-4-5"},
                                                  {"vosh-auto", "claude-haiku-4-5"}};
  for (const auto& c : cases) {
    auto p = local_heuristic(RoutingPreviewRequest{c.prompt, c.system, c.hint});
    EXPECT_EQ(p.would_route_to_tier, c.tier) << c.prompt.substr(0, 40);
    EXPECT_EQ(p.would_route_to_model, models.at(c.tier));
  }
  auto text = vosh_core::ipc::to_json(local_heuristic(RoutingPreviewRequest{"hi", {}, {}}));
  EXPECT_EQ(
      *text,
      "{\"would_route_to_tier\":\"vosh-fast\",\"would_route_to_model\":\"claude-haiku-4-5\","
      "\"classifier_category\":null,\"classifier_confidence\":0.5,\"estimated_cost_usd\":null,"
      "\"rationale\":\"Backend preview endpoint unavailable \u2014 using local heuristic "
      "(word-count + code-pattern).\",\"fallback_used\":true}");
}

constexpr std::string_view HOSTED =
    R"({"would_route_to_tier":"vosh-standard","would_route_to_model":"gpt-5-mini","classifier_category":"chat",)"
    R"("classifier_confidence":0.9,"estimated_cost_usd":0.001,"rationale":"r","fallback_used":false})";

TEST(ApiRoutingPreview, HostedAnswerIsPassedOnAndFailuresFallBackLocally) {
  struct Case {
    std::string status_and_body;  // what the upstream answers
    bool hosted;
  };
  const Case cases[] = {
      {vosh_test::http_response(
           200, std::string(HOSTED.substr(0, HOSTED.size() - 1)) + R"(,"extra":[1]})"),
       true},
      {vosh_test::http_response(500, std::string(HOSTED)), false},
      {vosh_test::http_response(404, ""), false},
      {vosh_test::http_response(200, R"({"would_route_to_tier":"x"})"), false},
      {vosh_test::http_response(
           200, std::string(HOSTED.substr(0, HOSTED.size() - 1)) + R"(,"rationale":"again"})"),
       false},
      {vosh_test::http_response(200, "not json"), false},
  };
  for (const auto& c : cases) {
    FakeUpstream up(
        [&](UpstreamConn& conn, const ReceivedRequest&) { conn.write(c.status_and_body); });
    ApiDaemon d(up.url("/root//"), "vk-abcdefghijklmnopqrst");
    auto r = d.post("/api/routing-preview", R"({"prompt":"hello there","tier_hint":null})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.hosted ? std::string(HOSTED)
                               : *vosh_core::ipc::to_json(local_heuristic({"hello there", {}, {}})))
        << c.status_and_body;
    auto reqs = up.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/root/v1/preview");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer vk-abcdefghijklmnopqrst");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].body, R"({"prompt":"hello there","system_prompt":null,"tier_hint":null})");
  }
}

TEST(ApiRoutingPreview, NoKeyMeansNoRequestAndBadBodiesAre400) {
  FakeUpstream up([](UpstreamConn& conn, const ReceivedRequest&) {
    conn.write(vosh_test::http_response(200, std::string(HOSTED)));
  });
  ApiDaemon d(up.url(), "");
  auto r = d.post("/api/routing-preview", R"({"prompt":"fn x"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["would_route_to_tier"], "vosh-standard");
  EXPECT_EQ(up.requests().size(), 0u);

  auto empty = d.post("/api/routing-preview", R"({"prompt":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"code":"bad_request","message":"prompt is required"})");
  auto missing = d.post("/api/routing-preview", R"({"system_prompt":"x"})");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(
      missing.body,
      R"({"code":"bad_request","message":"invalid request body: Failed to deserialize the JSON body into the target type"})");
}

TEST(ApiRoutingPreview, SilentUpstreamIsCutOffAndAnsweredLocally) {
  vosh_test::Gate release;
  FakeUpstream up([&](UpstreamConn&, const ReceivedRequest&) { release.wait(); });
  ApiDaemon d(up.url(), "vk-abcdefghijklmnopqrst");
  auto r = d.post("/api/routing-preview", R"({"prompt":"hello"})");
  release.open();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["fallback_used"], true);
}

}  // namespace
