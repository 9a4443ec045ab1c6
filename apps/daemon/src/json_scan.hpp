#pragma once

#include <cstddef>
#include <memory>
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

// Bytes a UsageScanner may keep at once: member names on the path to where it
// reads, the nested members that carry a model or a count, and the number or
// string it is in. A real answer keeps a few hundred; a text that needs more
// (only a hostile one does) is read as no JSON at all.
inline constexpr std::size_t USAGE_SCAN_KEEP_LIMIT = 64 << 10;

// scan_usage over a text that arrives in pieces, of any length: it keeps only
// what can still change the result, never the text itself.
class UsageScanner {
 public:
  // `event_payload`: the text is a "data:" line's payload, which may have
  // Unicode white space before and after the JSON text.
  explicit UsageScanner(bool event_payload = false);
  UsageScanner(UsageScanner&&) noexcept;
  UsageScanner& operator=(UsageScanner&&) noexcept;
  ~UsageScanner();

  void feed(std::string_view bytes);
  // Once it is certain that the text is not one JSON text.
  bool failed() const;
  // What scan_usage gives for all the bytes fed, or none as above.
  std::optional<Usage> finish();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace vosh_daemon
