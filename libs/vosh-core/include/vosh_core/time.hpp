#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "vosh_core/error.hpp"

namespace vosh_core {

// Every stored and exchanged time is UTC with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime now_utc();

// RFC 3339 with "Z" and 0, 3, 6 or 9 fraction digits, the fewest that show
// every non-zero digit: 2025-01-31T09:04:05Z, 2025-01-31T09:04:05.120Z.
std::string format_rfc3339(UtcTime t);
// Always three fraction digits and "Z" (the log ring's form).
std::string format_rfc3339_millis(UtcTime t);
// As format_rfc3339, with "+00:00" in place of "Z".
std::string format_rfc3339_offset(UtcTime t);

// Reads RFC 3339 with any offset (or "Z"/"z") and converts to UTC. The error
// text is the reader's own ("input contains invalid characters", ...).
Result<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace vosh_core
