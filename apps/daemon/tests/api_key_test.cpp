#include <gtest/gtest.h>

#include "api_harness.hpp"
#include "fake_upstream.hpp"
#include "vosh_core/paths.hpp"

namespace {

using vosh_test::ApiDaemon;
using vosh_test::FakeUpstream;
using vosh_test::ReceivedRequest;
using vosh_test::UpstreamConn;

constexpr std::string_view KEY_ERROR =
    R"({"code":"invalid_api_key","message":"api key must start with 'vk-' and be at least 20 characters"})";

TEST(ApiKey, SetShowsOnlyTheTailAndBadKeysChangeNothing) {
  ApiDaemon d;
  EXPECT_EQ(d.get("/api/key").body, R"({"configured":false,"key_tail":null})");

  const std::string key = "vk-0123456789abcWXYZ";  // exactly 20 characters
  auto set = d.post("/api/key", R"({"api_key":")" + key + R"(","extra":1})");
  EXPECT_EQ(set.status, 200);
  EXPECT_EQ(set.content_type, "application/json");
  EXPECT_EQ(set.body, R"({"configured":true,"key_tail":"WXYZ"})");
  EXPECT_EQ(d.get("/api/key").body, R"({"configured":true,"key_tail":"WXYZ"})");

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case refused[] = {
      {R"({"api_key":"vk-0123456789abcXYZ"})", 400, std::string(KEY_ERROR)},  // 19 characters
      {R"({"api_key":"xx-0123456789abcdefghij"})", 400, std::string(KEY_ERROR)},
      {R"({"api_key":"vk-0123456789abcdefg hij"})", 400, std::string(KEY_ERROR)},
      {R"({"key":"vk-0123456789abcdefghij"})", 400,
       R"({"code":"bad_request","message":"invalid request body: Failed to deserialize the JSON body into the target type"})"},
  };
  for (const auto& c : refused) {
    auto r = d.post("/api/key", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer) << c.body;
  }
  EXPECT_EQ(d.get("/api/key").body, R"({"configured":true,"key_tail":"WXYZ"})");

  for (int i = 0; i < 2; ++i) {
    auto cleared = d.call("DELETE", "/api/key");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.body, R"({"configured":false,"key_tail":null})");
  }
  const std::string logs = d.log_text();
  EXPECT_NE(logs.find("INFO api key updated via /api/key"), std::string::npos);
  EXPECT_EQ(logs.find(key), std::string::npos);
  EXPECT_EQ(logs.find("0123456789abc"), std::string::npos);
  std::size_t cleared_events = 0;
  for (auto p = logs.find("api key cleared via DELETE /api/key"); p != std::string::npos;
       p = logs.find("api key cleared via DELETE /api/key", p + 1))
    ++cleared_events;
  EXPECT_EQ(cleared_events, 2u);
  // The key never reaches the data directory.
  for (const auto& f : std::filesystem::recursive_directory_iterator(*vosh_core::vosh_home())) {
    if (f.is_regular_file()) {
      EXPECT_EQ(vosh_test::read_file(f.path()).find(key), std::string::npos) << f.path();
    }
  }
}

TEST(ApiKey, ShortKeyFromTheCommandLineIsShownWhole) {
  ApiDaemon d("http://127.0.0.1:9", "abc");
  EXPECT_EQ(d.get("/api/key").body, R"({"configured":true,"key_tail":"abc"})");
}

TEST(ApiProxySwitch, StopRefusesForwardingAndStartResumesWithTheNewKey) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest&) {
    c.write(vosh_test::http_response(200, "{}", "content-type: application/json\r\n"));
  });
  ApiDaemon d(up.url(), "");
  auto forward = [&] { return d.call("POST", "/v1/chat/completions", std::string("{}")); };

  auto stopped = d.post("/api/proxy/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, R"("stopped")");
  auto refused = forward();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(
      refused.body,
      R"({"error":{"message":"proxy is stopped; POST /api/proxy/start to resume","type":"vosh_proxy"}})");
  EXPECT_EQ(up.requests().size(), 0u);
  // The control API keeps working while the data plane is off.
  EXPECT_EQ(d.post("/api/key", R"({"api_key":"vk-abcdefghijklmnopqrst"})").status, 200);

  for (int i = 0; i < 2; ++i) EXPECT_EQ(d.post("/api/proxy/start").body, R"("running")");
  EXPECT_EQ(forward().status, 200);
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer vk-abcdefghijklmnopqrst");

  const std::string logs = d.log_text();
  EXPECT_NE(logs.find("WARN proxy stop requested via /api/proxy/stop"), std::string::npos);
  EXPECT_NE(logs.find("INFO proxy start requested via /api/proxy/start"), std::string::npos);
}

}  // namespace
