/*
 * Fixes how times are written as RFC 3339 text and read back, down to the nanosecond. Each test
 * walks a table around one base instant, so a row shows what a single change in the fraction,
 * offset or separator does. The last table also fixes which error text wins for each kind of bad
 * input.
 */
#include <gtest/gtest.h>

#include "vosh_core/time.hpp"

using namespace vosh_core;
using namespace std::chrono;

namespace {

const UtcTime kBase = sys_days{2025y / January / 31} + 9h + 4min + 5s;

}  // namespace

TEST(Time, WritesTheFewestFractionDigits) {
  struct Case {
    nanoseconds sub;
    const char* shortest;
    const char* millis;
  };
  // The short form takes 0, 3, 6 or 9 digits, whichever is the fewest that loses nothing: 1us
  // needs six. The millisecond form cuts and never rounds, so 999'999'999ns gives .999 and does
  // not carry into the next second.
  const Case cases[] = {
      {0ns, "2025-01-31T09:04:05Z", "2025-01-31T09:04:05.000Z"},
      {120ms, "2025-01-31T09:04:05.120Z", "2025-01-31T09:04:05.120Z"},
      {500ms, "2025-01-31T09:04:05.500Z", "2025-01-31T09:04:05.500Z"},
      {1us, "2025-01-31T09:04:05.000001Z", "2025-01-31T09:04:05.000Z"},
      {123us, "2025-01-31T09:04:05.000123Z", "2025-01-31T09:04:05.000Z"},
      {1ns, "2025-01-31T09:04:05.000000001Z", "2025-01-31T09:04:05.000Z"},
      {999'999'999ns, "2025-01-31T09:04:05.999999999Z", "2025-01-31T09:04:05.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(kBase + c.sub), c.shortest);
    EXPECT_EQ(format_rfc3339_millis(kBase + c.sub), c.millis);
  }
  EXPECT_EQ(format_rfc3339_offset(kBase + 120ms), "2025-01-31T09:04:05.120+00:00");
  // Before 1970 the count is negative, so the split into seconds and fraction must round down:
  // -1ns is second -1 plus 999999999ns, not second 0 with a negative fraction.
  EXPECT_EQ(format_rfc3339(UtcTime{} - 1ns), "1969-12-31T23:59:59.999999999Z");
}

TEST(Time, ReadsAnyOffsetAsUtc) {
  struct Case {
    const char* text;
    UtcTime expected;
  };
  // 03:34:05 at -05:30 is 09:04:05 UTC, since the offset is subtracted. Digits past the ninth are
  // dropped, so .0000000019 is 1ns and not 2ns. Second 60 rolls over into the next minute, here
  // into the new year.
  const Case cases[] = {
      {"2025-01-31T09:04:05Z", kBase},
      {"2025-01-31t09:04:05z", kBase},
      {"2025-01-31 09:04:05Z", kBase},
      {"2025-01-31T10:04:05+01:00", kBase},
      {"2025-01-31T03:34:05-05:30", kBase},
      {"2025-01-31T09:04:05.12Z", kBase + 120ms},
      {"2025-01-31T09:04:05.0000000019Z", kBase + 1ns},
      {"2016-12-31T23:59:60Z", sys_days{2017y / January / 1} + 0s},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().debug();
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

TEST(Time, RefusalsUseTheReaderTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Text that stops early differs from text with a wrong character: "05." ends too soon, while
  // "05.Z" has a letter where a digit must stand. February 30 is well formed and fails only as a
  // date.
  const Case cases[] = {
      {"", "premature end of input"},
      {"2025-01-31T09:04", "premature end of input"},
      {"2025-01-31T09:04:05", "premature end of input"},
      {"2025-01-31T09:04:05.", "premature end of input"},
      {"2025-01-31X09:04:05Z", "input contains invalid characters"},
      {"2025-01-31T09:04:05.Z", "input contains invalid characters"},
      {"yesterday", "input contains invalid characters"},
      {"2025-01-31T09:04:05Z ", "trailing input"},
      {"2025-02-30T09:04:05Z", "input is out of range"},
      {"2025-13-01T09:04:05Z", "input is out of range"},
      {"2025-01-31T24:00:00Z", "input is out of range"},
      {"2025-01-31T09:04:05+24:00", "input is out of range"},
      {"2025-01-31T09:04:05+01:60", "input is out of range"},
      // Nanoseconds from 1970 in 64 bits end in April 2262 and September 1677.
      {"2262-04-12T00:00:00Z", "input is out of range"},
      {"9999-12-31T23:59:59Z", "input is out of range"},
      {"1677-09-21T00:00:00Z", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().cause(), c.error) << c.text;
  }
}
