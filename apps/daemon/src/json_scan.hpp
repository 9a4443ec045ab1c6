#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "usage.hpp"

namespace vosh_daemon {

// One pass over a JSON text that picks out a few members without building a
// tree. Both accept exactly the texts vosh_core::parse_json accepts (its
// byte order mark, white space, escapes, UTF-8, number and nesting rules)
// and read a repeated member name as its last value, as the tree does.

// The value of the last top-level "model" member when the text is an object
// and that value is a string of at most MODEL_NAME_LIMIT bytes; none for any
// other text.
std::optional<std::string> scan_top_level_model(std::string_view text);

// What a walk of the parsed value would find: the first non-empty "model" of
// at most MODEL_NAME_LIMIT bytes (an object's own member before its nested ones, members in byte
// order of their names, array items in order) and the last token counts met. None when the text is
// not JSON.
std::optional<Usage> scan_usage(std::string_view text);

}  // namespace vosh_daemon
