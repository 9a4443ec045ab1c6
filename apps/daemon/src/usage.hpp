#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vosh_daemon {

// Longest model name taken from a request or an answer body. No real model
// name comes near it; a longer one is read as no model at all, so that a
// hostile body cannot make every activity entry (and every tier of the
// spend figures) as large as itself.
inline constexpr std::size_t MODEL_NAME_LIMIT = 256;

// Token usage and model of one response body.
struct Usage {
  std::optional<std::string> model;
  std::uint32_t tokens_in = 0;
  std::uint32_t tokens_out = 0;

  bool operator==(const Usage&) const = default;
};

// The model a tool asked for: the body's non-empty string "model" of at most
// MODEL_NAME_LIMIT bytes, else none.
std::optional<std::string> extract_requested_tier(std::string_view body);

// Usage of a captured body: one JSON document (the first non-empty "model",
// an object's own member before its nested ones, and the last token counts
// met), else an event stream of "data:" lines. Never fails.
Usage extract_usage_and_model(std::string_view bytes);

// Folds the "data:" events of `text` into `acc`: the first event model is
// kept when `acc` has none, each non-zero count replaces the kept one.
// Text that is not UTF-8 adds nothing.
void merge_event_stream(std::string_view text, Usage& acc);

// Usage of a body longer than its captured head: the head as usual, then the
// whole events of the tail (the last bytes of the body, starting at a line
// start) so that usage sent at the end of a long stream is not lost.
Usage extract_usage_head_and_tail(std::string_view head, std::string_view tail);

}  // namespace vosh_daemon
