/*
 * Tests log filtering, delivery to sinks and the text layout of an event. Filter cases parse a
 * directive string and ask whether a level and target pass. The pipeline case installs a capturing
 * sink, logs through the free functions and inspects what arrived. That pipeline is shared by the
 * whole process, so install has to be paired with uninstall before other tests log.
 */
#include "vosh_core/log.hpp"

#include <mutex>

#include <gtest/gtest.h>

namespace log = vosh_core::log;
using log::Level;

namespace {

struct FilterCase {
  const char* spec;
  Level level;
  const char* target;
  bool enabled;
};

TEST(LevelFilter, DirectivesMatchByModulePrefixAndLongestWins) {
  // A prefix matches only at a "::" boundary: http_client=warn covers http_client::pool but not
  // http_client2, which falls back to info. Without a bare level, unmatched targets still pass
  // errors, so vosh_core gets Error but not Warn.
  const FilterCase cases[] = {
      {"info", Level::Info, "vosh_daemon", true},
      {"info", Level::Debug, "vosh_daemon", false},
      {"WARN", Level::Info, "x", false},
      {"info,vosh_daemon::http_client=warn", Level::Info, "vosh_daemon::http_client", false},
      {"info,vosh_daemon::http_client=warn", Level::Info, "vosh_daemon::http_client::pool", false},
      {"info,vosh_daemon::http_client=warn", Level::Info, "vosh_daemon::http_client2", true},
      {"info,vosh_daemon::http_client=warn", Level::Info, "vosh_daemon", true},
      {"vosh_daemon=debug", Level::Debug, "vosh_daemon::api", true},
      {"vosh_daemon=debug", Level::Error, "vosh_core", true},
      {"vosh_daemon=debug", Level::Warn, "vosh_core", false},
      {"vosh_daemon=debug", Level::Info, "vosh_core", false},
      {"trace,vosh=off", Level::Error, "vosh", false},
      {"debug,vosh_daemon=error,vosh_daemon::api=trace", Level::Trace, "vosh_daemon::api", true},
      {"debug,vosh_daemon=error,vosh_daemon::api=trace", Level::Warn, "vosh_daemon::state", false},
  };
  for (const auto& c : cases) {
    auto f = log::LevelFilter::parse(c.spec);
    ASSERT_TRUE(f) << c.spec;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.spec << " / " << c.target;
  }
}

TEST(LevelFilter, RejectsMalformedSpecs) {
  // A single bad directive rejects the whole spec, as "info,x=verbose" shows, and a spec without
  // any directive is refused as well.
  for (const char* spec : {"", " , ", "loud", "a=", "=info", "info,x=verbose"}) {
    EXPECT_FALSE(log::LevelFilter::parse(spec)) << spec;
  }
}

struct Capture final : log::Sink {
  std::mutex m;
  std::vector<log::Event> events;
  // The event is a reference to the caller's object, so a copy is stored for checking after the
  // log call has returned.
  void on_event(const log::Event& e) override {
    std::lock_guard lock(m);
    events.push_back(e);
  }
};

TEST(Pipeline, FilteredEventsNeverReachSinksAndUninstallDropsAll) {
  // Ownership is shared with the pipeline, so the captured events can still be read after
  // uninstall.
  auto cap = std::make_shared<Capture>();
  log::install(log::LevelFilter(Level::Info), {cap});
  log::debug("t", "hidden");
  log::info("t", "shown", {{"path", "/x"}, {"n", 3}, {"ok", true}});
  EXPECT_FALSE(log::enabled(Level::Debug, "t"));
  log::uninstall();
  log::error("t", "after uninstall");
  ASSERT_EQ(cap->events.size(), 1u);
  EXPECT_EQ(cap->events[0].message, "shown");
  ASSERT_EQ(cap->events[0].fields.size(), 3u);
  EXPECT_EQ(cap->events[0].fields[1].value, "3");
  EXPECT_EQ(cap->events[0].fields[2].value, "true");
}

TEST(FormatLine, PlainAndColouredLayouts) {
  log::Event e{Level::Warn, "vosh_daemon", "key missing", {{"path", "/a b"}}};
  // The level is right-aligned to five characters, so WARN has two blanks before it. Field values
  // are not quoted, even with a blank inside.
  EXPECT_EQ(log::format_line(e, "2025-01-01T00:00:00.000000Z", false),
            "2025-01-01T00:00:00.000000Z  WARN vosh_daemon: key missing path=/a b");
  std::string coloured = log::format_line(e, "T", true);
  // 33 is the ANSI code for yellow; the padding blank sits inside the coloured part.
  EXPECT_NE(coloured.find("\x1b[33m WARN"), std::string::npos);
  EXPECT_NE(coloured.find("key missing"), std::string::npos);
}

TEST(DebugText, QuotesAndEscapes) {
  EXPECT_EQ(log::debug_text("a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\"");
}

}  // namespace
