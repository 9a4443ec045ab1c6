/*
 * Tests the helpers beneath the API handlers without starting a server: mapping errors to
 * responses, recognising JSON content types, decoding percent escapes and moving blocking jobs to
 * a thread pool. The first three are called directly. run_blocking returns an awaitable, so
 * run_on_io drives it to completion on a private io_context, with pool_state() supplying the
 * threads.
 */
#include "api/frame.hpp"

#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

namespace {

using vosh_core::VoshError;
using vosh_daemon::api::ApiError;
using vosh_daemon::api::ApiResult;
using vosh_daemon::api::IpcErrorCode;

TEST(ApiError, FromEveryVariantKeepsTheDisplayTextAndMapsCodeAndStatus) {
  struct Case {
    VoshError error;
    std::string code;
    unsigned status;
  };
  // Several variants share a code: json and config_parse both become manifest_corrupt, and those
  // without a code of their own fall back to internal with 500. Conflicts with what is on disk
  // give 409, and Busy gives 503.
  const Case cases[] = {
      {VoshError::io(13), "internal", 500},
      {VoshError::json("expected value at line 1 column 1"), "manifest_corrupt", 500},
      {VoshError::ToolNotFound{"zed"}, "tool_not_found", 404},
      {VoshError::config_parse("/h/.codex/config.toml", "bad"), "manifest_corrupt", 500},
      {VoshError::BackupMissing{"codex"}, "backup_missing", 409},
      {VoshError::Drift{"/h/f", "aa", "bb"}, "drift", 409},
      {VoshError::NotConfigured{"key"}, "internal", 500},
      {VoshError::Upstream{"down"}, "internal", 500},
      {VoshError::InvalidApiKey{}, "invalid_api_key", 400},
      {VoshError::Busy{"lock"}, "busy", 503},
      {VoshError::other("cannot resolve home directory"), "internal", 500},
  };
  for (const auto& c : cases) {
    ApiError e = ApiError::from(c.error);
    SCOPED_TRACE(c.error.debug());
    EXPECT_EQ(e.message, c.error.display());
    EXPECT_EQ(vosh_core::ipc::to_string(e.code), c.code);
    auto res = e.to_response();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res[vosh_daemon::http::field::content_type], "application/json");
    // ordered_json keeps members in the order of the text, so begin() really is the first one
    // written; plain json would sort them.
    auto body = nlohmann::ordered_json::parse(res.body());
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body.begin().key(), "code");
    EXPECT_EQ(body["code"], c.code);
    EXPECT_EQ(body["message"], c.error.display());
  }
}

TEST(ApiError, BodyHasExactlyCodeThenMessageAndNoAuthenticateHeader) {
  auto res = ApiError::unauthorized().to_response();
  EXPECT_EQ(res.result_int(), 401u);
  EXPECT_EQ(
      res.body(),
      R"({"code":"unauthorized","message":"missing or invalid IPC bearer token; read ~/.vosh/socket-token"})");
  EXPECT_EQ(res.find(vosh_daemon::http::field::www_authenticate), res.end());
  EXPECT_EQ(ApiError::tool_not_found("nope").to_response().body(),
            R"({"code":"tool_not_found","message":"no such tool: nope"})");
}

TEST(JsonContentType, AcceptsJsonAndJsonSuffixesOnly) {
  // Parameters after the semicolon and letter case do not matter, and a +json suffix counts. The
  // type must still be application, and json must end the subtype, so jsonx is refused.
  const std::pair<std::string_view, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/x-www-form-urlencoded", false},
      {"text/plain", false},
      {"application/", false},
      {"", false},
  };
  for (auto [value, ok] : cases) {
    EXPECT_EQ(vosh_daemon::api::is_json_content_type(value), ok) << value;
  }
}

TEST(PercentDecode, DecodesEscapesAndRefusesInvalidUtf8) {
  using vosh_daemon::api::percent_decode_utf8;
  EXPECT_EQ(percent_decode_utf8("co%64ex"), "codex");
  EXPECT_EQ(percent_decode_utf8("claude-code"), "claude-code");
  // Malformed escapes are kept as literal text: zz is not hexadecimal and %4 lacks its second
  // digit.
  EXPECT_EQ(percent_decode_utf8("a%zz%4"), "a%zz%4");
  // UTF-8 is judged on the decoded bytes together: C3 A9 forms one character, while the byte FF in
  // the next case can occur nowhere in UTF-8.
  EXPECT_EQ(percent_decode_utf8("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(percent_decode_utf8("%ff"), std::nullopt);
}

// Runs `make()`'s awaitable on a one-thread io_context and returns its value.
template <class Make>
auto run_on_io(Make make) {
  boost::asio::io_context ioc;
  using R = typename decltype(make())::value_type;
  std::optional<R> out;
  boost::asio::co_spawn(ioc, make(), [&](std::exception_ptr e, R r) {
    ASSERT_FALSE(e);
    out = std::move(r);
  });
  // run() returns once no work is left, which is after the handler has filled out. The coroutine
  // therefore runs on the calling thread, and the thread comparison below depends on that.
  ioc.run();
  return std::move(*out);
}

// Only the pool is set up, so the state suits run_blocking but not the request handlers. The
// caller must keep it alive until the job has finished.
vosh_daemon::ControlState pool_state() {
  vosh_daemon::ControlState s;
  s.blocking_pool = std::make_shared<boost::asio::thread_pool>(2);
  return s;
}

TEST(RunBlocking, RunsOffTheCallerThreadAndPassesValuesAndErrorsThrough) {
  auto state = pool_state();
  const auto caller = std::this_thread::get_id();
  auto ran_on = run_on_io([&] {
    return vosh_daemon::api::run_blocking(
        state, []() -> ApiResult<std::thread::id> { return std::this_thread::get_id(); });
  });
  ASSERT_TRUE(ran_on);
  // The job returned the id of the thread it ran on, which must belong to the pool and not to the
  // thread inside ioc.run().
  EXPECT_NE(*ran_on, caller);

  auto refused = run_on_io([&] {
    return vosh_daemon::api::run_blocking(state, []() -> ApiResult<int> {
      return std::unexpected(ApiError::from(VoshError::Busy{"manifest"}));
    });
  });
  ASSERT_FALSE(refused);
  // An error returned by the job arrives with message and code unchanged, unlike a thrown
  // exception, which gets wrapped.
  EXPECT_EQ(refused.error(), (ApiError{"resource busy: manifest", IpcErrorCode::Busy}));
}

TEST(RunBlocking, AJobThatThrowsAnswersWorkerTaskFailed) {
  auto state = pool_state();
  // The exception must not escape from the pool thread; it comes back as an ordinary error value
  // that maps to a 500.
  auto thrown = run_on_io([&] {
    return vosh_daemon::api::run_blocking(
        state, []() -> ApiResult<int> { throw std::runtime_error("disk on fire"); });
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().code, IpcErrorCode::Internal);
  EXPECT_EQ(thrown.error().to_response().result_int(), 500u);
  // Only the start and the end of the message are compared, which leaves the task's own label
  // between them open.
  EXPECT_TRUE(thrown.error().message.starts_with("worker task failed: task "))
      << thrown.error().message;
  EXPECT_TRUE(thrown.error().message.ends_with(" failed with message \"disk on fire\""))
      << thrown.error().message;
}

}  // namespace
