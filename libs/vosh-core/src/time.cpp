/*
 * Formats UTC time stamps as RFC 3339 text and parses such text back. The formatting functions
 * share format_with and differ only in the fraction digits and the zone text. Parsing walks the
 * input once with Scanner, collects the fields, then checks the calendar and clock ranges and
 * converts to nanoseconds since 1970. A fault in the syntax is therefore reported before a date or
 * time that is out of range.
 */
#include "vosh_core/time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace vosh_core {

namespace {

using std::chrono::nanoseconds;

// Shortest prints no fraction or the fewest of 3, 6 or 9 digits that lose nothing; Millis prints
// three digits and cuts off the rest.
enum class Fraction { Shortest, Millis };

std::string format_with(UtcTime t, Fraction frac, std::string_view zone) {
  // Floor rather than truncation keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch is 23:59:59.999999999 on 31 December 1969.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<nanoseconds> hms{t - day};
  const int year = static_cast<int>(ymd.year());
  std::string out =
      year >= 0 && year <= 9999 ? fmt::format("{:04}", year) : fmt::format("{:+05}", year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
  const auto ns = static_cast<std::uint32_t>(hms.subseconds().count());
  if (frac == Fraction::Millis) {
    out += fmt::format(".{:03}", ns / 1'000'000);
  } else if (ns != 0) {
    // 250'000'000 ns gives ".250", 1'500'000 ns gives ".001500", and 1 ns gives ".000000001".
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += zone;
  return out;
}

constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kTrailing = "trailing input";
constexpr std::string_view kOutOfRange = "input is out of range";

// A strict left-to-right scanner over the RFC 3339 grammar; the first fault
// met decides the error text.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Reads exactly n digits. The returned optional holds the error text, so an empty one means
  // success; expect follows the same convention.
  std::optional<std::string_view> digits(std::size_t n, int& value) {
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (pos_ >= s_.size()) return kPremature;
      const char c = s_[pos_];
      if (c < '0' || c > '9') return kInvalid;
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return std::nullopt;
  }

  std::optional<std::string_view> expect(std::string_view one_of) {
    if (pos_ >= s_.size()) return kPremature;
    if (one_of.find(s_[pos_]) == std::string_view::npos) return kInvalid;
    ++pos_;
    return std::nullopt;
  }

  bool at_end() const { return pos_ >= s_.size(); }
  // Has no bounds check, so callers must test at_end first.
  char peek() const { return s_[pos_]; }
  void bump() { ++pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

UtcTime now_utc() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(UtcTime t) {
  return format_with(t, Fraction::Shortest, "Z");
}

std::string format_rfc3339_millis(UtcTime t) {
  return format_with(t, Fraction::Millis, "Z");
}

std::string format_rfc3339_offset(UtcTime t) {
  return format_with(t, Fraction::Shortest, "+00:00");
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Scanner sc(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  auto err = [](std::string_view e) { return fail(VoshError::json(std::string(e))); };
// Leaves parse_rfc3339 with the first error text a scanner step returns, so the steps below read
// as the grammar in order.
#define VOSH_SCAN(expr) \
  if (auto e = (expr)) return err(*e)
  VOSH_SCAN(sc.digits(4, year));
  VOSH_SCAN(sc.expect("-"));
  VOSH_SCAN(sc.digits(2, month));
  VOSH_SCAN(sc.expect("-"));
  VOSH_SCAN(sc.digits(2, day));
  VOSH_SCAN(sc.expect("Tt "));
  VOSH_SCAN(sc.digits(2, hour));
  VOSH_SCAN(sc.expect(":"));
  VOSH_SCAN(sc.digits(2, minute));
  VOSH_SCAN(sc.expect(":"));
  VOSH_SCAN(sc.digits(2, second));

  std::int64_t nanos = 0;
  if (!sc.at_end() && sc.peek() == '.') {
    sc.bump();
    if (sc.at_end()) return err(kPremature);
    int count = 0;
    while (!sc.at_end() && sc.peek() >= '0' && sc.peek() <= '9') {
      // Digits past the ninth are below our resolution and dropped.
      if (count < 9) nanos = nanos * 10 + (sc.peek() - '0');
      ++count;
      sc.bump();
    }
    if (count == 0) return err(kInvalid);
    // Scales a short fraction up to nanoseconds: ".5" leaves nanos at 5 with count 1, and eight
    // multiplications make it 500'000'000.
    for (int i = count; i < 9; ++i) nanos *= 10;
  }

  int offset_minutes = 0;
  if (sc.at_end()) return err(kPremature);
  const char z = sc.peek();
  if (z == 'Z' || z == 'z') {
    sc.bump();
  } else if (z == '+' || z == '-') {
    sc.bump();
    int oh = 0, om = 0;
    VOSH_SCAN(sc.digits(2, oh));
    VOSH_SCAN(sc.expect(":"));
    VOSH_SCAN(sc.digits(2, om));
    if (oh > 23 || om > 59) return err(kOutOfRange);
    // Minutes east of UTC are positive and are subtracted below, so 12:00:00+02:00 gives 120 here
    // and ends as 10:00:00 UTC.
    offset_minutes = (oh * 60 + om) * (z == '-' ? -1 : 1);
  } else {
    return err(kInvalid);
  }
#undef VOSH_SCAN
  if (!sc.at_end()) return err(kTrailing);

  // Construction accepts impossible dates; the ok() test below is what rejects 30 February or
  // month 13.
  const std::chrono::year_month_day ymd{std::chrono::year{year},
                                        std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  // Second 60 is a leap second; it reads as the first instant of the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return err(kOutOfRange);
  // In whole seconds first: a time stamp holds nanoseconds from 1970 in 64
  // bits, about 292 years either way, and a later year would overflow.
  const auto since_epoch =
      (std::chrono::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
       std::chrono::seconds{second} - std::chrono::minutes{offset_minutes})
          .time_since_epoch();
  // The spare second leaves room for the fraction. The 64-bit maximum is 9223372036.854775807 s,
  // so adding ".9" to 9223372036 s would overflow, while the limit of 9223372035 s can take any
  // fraction.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(nanoseconds::max()) -
                          std::chrono::seconds{1};
  if (since_epoch > kLimit || since_epoch < -kLimit) return err(kOutOfRange);
  return UtcTime{since_epoch + nanoseconds{nanos}};
}

}  // namespace vosh_core
