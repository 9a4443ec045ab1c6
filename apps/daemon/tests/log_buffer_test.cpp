/*
 * Checks the in-memory ring of log lines, the layer that turns log events into its lines, and the
 * logging set-up driven by environment variables. Events that pass the installed filter end as
 * lines in a LogBuffer, and tail reads the newest ones back. The logger is shared by the whole
 * process, so each install_logging here is paired with an uninstall.
 */
#include "log_buffer.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "startup.hpp"
#include "test_support.hpp"

namespace {

using namespace vosh_daemon;
namespace log = vosh_core::log;

LogLine line(int i) {
  return LogLine{"t", "INFO", std::to_string(i)};
}

TEST(LogBuffer, KeepsTheNewestLinesAndReportsTruncation) {
  auto ring = LogBuffer::create();
  EXPECT_FALSE(ring->tail(0).truncated) << "an empty ring that never held a line";
  for (int i = 0; i < 10; ++i) ring->push(line(i));

  auto all = ring->tail(10);
  EXPECT_EQ(all.lines.size(), 10u);
  EXPECT_FALSE(all.truncated);
  // Asking for more lines than were ever pushed is no truncation; the flag tells that there are or
  // were lines which the answer leaves out.
  EXPECT_FALSE(ring->tail(50).truncated);

  auto three = ring->tail(3);
  ASSERT_EQ(three.lines.size(), 3u);
  EXPECT_EQ(three.lines[0].message, "7");
  EXPECT_EQ(three.lines[2].message, "9");
  EXPECT_TRUE(three.truncated);

  auto none = ring->tail(0);
  EXPECT_TRUE(none.lines.empty());
  EXPECT_TRUE(none.truncated);

  for (int i = 10; i < 2001; ++i) ring->push(line(i));
  auto full = ring->tail(5000);
  ASSERT_EQ(full.lines.size(), LOG_RING_CAPACITY);
  EXPECT_EQ(full.lines.front().message, "1");
  EXPECT_EQ(full.lines.back().message, "2000");
  EXPECT_TRUE(full.truncated) << "a line was dropped";
}

// The line is the message followed by name=value pairs, joined by spaces. Line feeds become a
// backslash and an n so that one event stays one line, while carriage returns and tabs pass
// through. A field named message replaces the event's message, the last one winning: m1 and m2
// with a=1 give "m2 a=1".
TEST(LogBufferLayer, ComposesMessageAndFieldsOnOneEscapedLine) {
  struct Case {
    log::Event event;
    const char* message;
  };
  const Case cases[] = {
      {{log::Level::Info,
        "vosh_daemon",
        "ipc bearer token written",
        {{"path", "/h/.vosh/socket-token"}}},
       "ipc bearer token written path=/h/.vosh/socket-token"},
      {{log::Level::Warn, "t", "", {{"a", 1}, {"b", "x"}}}, "a=1 b=x"},
      {{log::Level::Error, "t", "", {{"error", "io: No such file"}}}, "error=io: No such file"},
      {{log::Level::Debug, "t", "two\nlines", {{"v", "a\nb"}}}, "two\\nlines v=a\\nb"},
      {{log::Level::Trace, "t", "cr\r tab\t", {}}, "cr\r tab\t"},
      {{log::Level::Info, "t", "q", {{"plain", "x y"}, {"dbg", log::debug_text("x y")}}},
       "q plain=x y dbg=\"x y\""},
      {{log::Level::Info, "t", "", {{"a", "1"}, {"message", "m1"}, {"message", "m2"}}}, "m2 a=1"},
  };
  for (const auto& c : cases) {
    auto ring = LogBuffer::create();
    LogBufferLayer(ring).on_event(c.event);
    auto got = ring->tail(1).lines.at(0);
    EXPECT_EQ(got.message, c.message);
    EXPECT_EQ(got.level, log::level_text(c.event.level));
    EXPECT_TRUE(std::regex_match(got.ts, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << got.ts;
  }
}

TEST(Logging, StartUpEventsReachTheRingAndFilteredOnesDoNot) {
  vosh_test::ScopedHome home;
  auto ring = LogBuffer::create();
  // The variables come from this function and not from the real environment, so the settings of
  // the test run have no influence.
  install_logging(ring, [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "VOSH_LOG") return "warn";
    if (std::string_view(name) == "NO_COLOR") return "1";
    return std::nullopt;
  });
  log::info("vosh_daemon", "below the filter");
  // Writes the token under the temporary home and logs that at info level, which the warn filter
  // must hold back.
  auto token = write_socket_token();
  ASSERT_TRUE(token) << token.error().what;
  log::warn("vosh_daemon", "VOSH_API_KEY not set; upstream calls will return 401");
  log::uninstall();

  auto tail = ring->tail(10);
  ASSERT_EQ(tail.lines.size(), 1u) << "info events must not pass a warn filter";
  EXPECT_EQ(tail.lines[0].level, "WARN");
  EXPECT_EQ(tail.lines[0].message, "VOSH_API_KEY not set; upstream calls will return 401");

  // With no variables set, the default filter lets the same info event through.
  install_logging(ring, [](const char*) -> std::optional<std::string> { return std::nullopt; });
  ASSERT_TRUE(write_socket_token());
  log::uninstall();
  auto last = ring->tail(1).lines.at(0);
  EXPECT_EQ(last.level, "INFO");
  EXPECT_EQ(last.message,
            "ipc bearer token written path=" + (home.vosh() / "socket-token").string());
}

TEST(Logging, FilterAndColourFromTheEnvironment) {
  // Answers VOSH_LOG with the first argument and any other name with the second.
  auto env = [](std::optional<std::string> log_spec, std::optional<std::string> no_color) {
    return [=](const char* name) -> std::optional<std::string> {
      return std::string_view(name) == "VOSH_LOG" ? log_spec : no_color;
    };
  };
  auto fallback = log_filter_from_env(env("not a level", std::nullopt));
  EXPECT_TRUE(fallback.enabled(log::Level::Info, "vosh_daemon"));
  EXPECT_FALSE(fallback.enabled(log::Level::Info, "vosh_daemon::http_client"));
  EXPECT_TRUE(fallback.enabled(log::Level::Warn, "vosh_daemon::http_client"));
  EXPECT_FALSE(fallback.enabled(log::Level::Debug, "vosh_daemon"));
  EXPECT_TRUE(log_filter_from_env(env("debug", std::nullopt)).enabled(log::Level::Debug, "x"));

  EXPECT_TRUE(color_from_env(env(std::nullopt, std::nullopt)));
  // An empty NO_COLOR counts as unset.
  EXPECT_TRUE(color_from_env(env(std::nullopt, "")));
  EXPECT_FALSE(color_from_env(env(std::nullopt, "1")));
}

}  // namespace
