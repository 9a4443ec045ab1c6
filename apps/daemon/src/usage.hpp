#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Longest event line kept whole to be read at once; a longer one (the final
// event of a long answer, which repeats its text) is read as it passes.
inline constexpr std::size_t EVENT_LINE_LIMIT = 64 << 10;

class UsageScanner;

// extract_usage_and_model over a body that arrives in pieces, of any length,
// keeping at most one event line of `line_limit` bytes and the few members
// that can still matter of a longer line or of a body that is one JSON text.
class UsageReader {
 public:
  explicit UsageReader(std::size_t line_limit = EVENT_LINE_LIMIT);
  UsageReader(const UsageReader&) = delete;
  UsageReader& operator=(const UsageReader&) = delete;
  ~UsageReader();

  void feed(std::string_view bytes);
  // The usage of everything fed; call once, at the end of the body.
  Usage finish();
  // The bytes of the event line kept whole so far.
  std::size_t kept_line_bytes() const { return line_.size(); }

 private:
  void line_piece(std::string_view piece, bool whole);
  void line_done();

  // The body read as one JSON text, while it may still be one.
  std::unique_ptr<UsageScanner> document_;
  // Whether the body so far is UTF-8, and the character cut at its end.
  bool utf8_ = true;
  unsigned char utf8_more_ = 0;
  unsigned char utf8_lo_ = 0x80;
  unsigned char utf8_hi_ = 0xBF;
  // The events folded so far.
  Usage events_;
  // Where the current line stands: at its start; before its first five
  // bytes past white space (held in line_); a "data:" line kept whole in
  // line_; one read by payload_; any other line, passed over.
  enum class Line : unsigned char { Start, Prefix, Data, Scan, Skip };
  Line line_state_ = Line::Start;
  std::string line_;
  std::unique_ptr<UsageScanner> payload_;
  std::size_t line_limit_;
};

}  // namespace vosh_daemon
