#pragma once

// A JSON5 reader into the same value type the JSON writer renders, for tools
// that keep their settings in JSON5: comments, trailing commas, unquoted and
// single-quoted member names, single-quoted strings, and the JSON5 number
// forms (hexadecimal, leading or trailing point, explicit plus sign).

#include <string_view>

#include <nlohmann/json.hpp>

#include "vosh_core/error.hpp"

namespace vosh_connectors::json5 {

// Parses one JSON5 value surrounded by white space and comments. Nesting
// deeper than vosh_core::JSON_MAX_DEPTH is refused. Duplicate member names
// keep their last value. Values plain JSON cannot hold (NaN, the
// infinities, a hexadecimal integer or a number beyond the range of a
// double) are refused rather than written back changed; a decimal integer
// beyond 64 bits becomes the nearest double, as the JSON reader does it.
// Errors are Json values whose text ends with " at line L column C".
vosh_core::Result<nlohmann::json> parse(std::string_view text);

}  // namespace vosh_connectors::json5
