/*
 * Reads the model and token counts out of a response body that is either one JSON document or an
 * event stream of "data:" lines. For a body held whole, the document scan is tried first and the
 * stream is read only when that gives nothing. UsageReader cannot know the kind until the end, so
 * feed() runs both readings over each piece and finish() prefers the document. On the stream side,
 * lines go through merge_event_line, or through a scanner of their own once they outgrow the
 * limit; both end in fold_event.
 */
#include "usage.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_scan.hpp"
#include "vosh_core/error.hpp"
#include "vosh_core/utf8.hpp"

namespace vosh_daemon {

namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  // U+0085 and U+00A0 take two bytes, so they are decided before the length check that guards the
  // three-byte reads.
  if (b0 == 0xC2 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (b0 == 0xE2 && b1 == 0x80 &&
      ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
    return 3;
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// The first byte from `p` on that is not ASCII.
const char* skip_ascii(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    // One byte of 0x80 or more among the 32 sets a mask bit. p stays at the block's start, and the
    // narrower loops below find the exact byte.
    if (_mm_movemask_epi8(_mm_or_si128(a, b)) != 0) break;
    p += 32;
  }
#endif
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    if ((w & high) != 0) break;
    p += 8;
  }
  while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return p;
}

std::string_view trim_start(std::string_view s) {
  while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
  return s;
}

// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t white_space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The match must span all n bytes. For a trailing C2 A0, n = 1 sees a lone A0 and finds
    // nothing, then n = 2 matches.
    if (white_space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (std::size_t n = white_space_before_end(s)) s.remove_suffix(n);
  return s;
}

// An event can only add a model or a count through one of these member
// names, spelled out or with ASCII letters behind "\u00" escapes; the rest
// of a long stream (its content deltas) need not be parsed at all. Once a
// model is kept, only the counts can change.
bool may_carry_usage(std::string_view payload, bool model_wanted) {
  if ((model_wanted && payload.find("model") != std::string_view::npos) ||
      payload.find("_tokens") != std::string_view::npos) {
    return true;
  }
  for (auto at = payload.find("\\u00"); at != std::string_view::npos;
       at = payload.find("\\u00", at + 1)) {
    if (at + 4 < payload.size() && payload[at + 4] >= '2' && payload[at + 4] <= '7') return true;
  }
  return false;
}

void fold_event(Usage&& one, Usage& acc) {
  // The first model stays, but counts are replaced, not summed, and zero means not reported.
  // Events with 25 in and 1 out, then 0 in and 90 out, leave 25 and 90.
  if (!acc.model && one.model) acc.model = std::move(one.model);
  if (one.tokens_in != 0) acc.tokens_in = one.tokens_in;
  if (one.tokens_out != 0) acc.tokens_out = one.tokens_out;
}

// One line of an event stream, without its "\n".
void merge_event_line(std::string_view line, Usage& acc) {
  line = trim_start(line);
  if (!line.starts_with("data:")) return;
  const auto payload = trim(line.substr(5));
  if (payload.empty() || payload == "[DONE]" || !may_carry_usage(payload, !acc.model)) return;
  if (auto one = scan_usage(payload)) fold_event(std::move(*one), acc);
}

}  // namespace

std::optional<std::string> extract_requested_tier(std::string_view body) {
  auto model = scan_top_level_model(body);
  if (!model || model->empty()) return std::nullopt;
  return model;
}

void merge_event_stream(std::string_view text, Usage& acc) {
  if (!vosh_core::is_valid_utf8(text)) return;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    merge_event_line(line, acc);
  }
}

Usage extract_usage_and_model(std::string_view bytes) {
  if (auto doc = scan_usage(bytes)) return std::move(*doc);
  Usage out;
  merge_event_stream(bytes, out);
  return out;
}

UsageReader::UsageReader(std::size_t line_limit)
    : document_(std::make_unique<UsageScanner>()), line_limit_(line_limit) {}

// Defined here because the header only forward-declares UsageScanner, and unique_ptr needs the
// complete type to delete it.
UsageReader::~UsageReader() = default;

void UsageReader::feed(std::string_view bytes) {
  if (!document_->failed()) document_->feed(bytes);
  if (!utf8_) return;  // not an event stream either: nothing left to read
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    // The check resumes where the last piece stopped: if C3 ends one piece, utf8_more_ is 1 and
    // the next piece must open with its continuation byte.
    if (utf8_more_ == 0) {
      p = skip_ascii(p, end);
      if (p == end) break;
      const auto lead = vosh_core::utf8_lead(static_cast<unsigned char>(*p++));
      if (!lead) {
        utf8_ = false;
        break;
      }
      utf8_more_ = lead->more;
      utf8_lo_ = lead->lo;
      utf8_hi_ = lead->hi;
      continue;
    }
    const auto b = static_cast<unsigned char>(*p++);
    if (b < utf8_lo_ || b > utf8_hi_) {
      utf8_ = false;
      break;
    }
    // Only the byte right after the lead can have a narrower range; later ones take the full 80 to
    // BF.
    utf8_lo_ = 0x80;
    utf8_hi_ = 0xBF;
    --utf8_more_;
  }
  // One bad byte rules out the stream for good, so its buffers are released; finish() then ignores
  // whatever events_ holds.
  if (!utf8_) {
    line_.clear();
    line_.shrink_to_fit();
    payload_.reset();
    return;
  }

  while (!bytes.empty()) {
    const auto nl = bytes.find('\n');
    const bool whole = nl != std::string_view::npos;
    line_piece(bytes.substr(0, nl), whole);
    bytes.remove_prefix(whole ? nl + 1 : bytes.size());
  }
}

void UsageReader::line_done() {
  line_state_ = Line::Start;
  line_.clear();
  payload_.reset();
}

// `piece` never contains the "\n"; `whole` says that the line ends with it. Cases fall through so
// that the rest of a piece goes on in the next state: "da" waits in Prefix, then "ta: {}"
// completes the prefix and leaves " {}" for Data.
void UsageReader::line_piece(std::string_view piece, bool whole) {
  switch (line_state_) {
    case Line::Start:
      // A line that arrives in one piece is read in place, without a copy and whatever its length.
      if (whole) return merge_event_line(piece, events_);
      line_state_ = Line::Prefix;
      [[fallthrough]];
    case Line::Prefix:
      // Leading white space is dropped as it comes, so that only the bytes
      // that tell a "data:" line apart are held.
      while (line_.empty() && !piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
        piece.remove_prefix(1);
      }
      while (!piece.empty() && line_state_ == Line::Prefix) {
        line_.push_back(piece.front());
        piece.remove_prefix(1);
        // Trimmed again after each byte, since a multi-byte white space is recognised only when
        // its last byte arrives.
        line_.erase(0, line_.size() - trim_start(line_).size());
        if (line_.size() < 5) continue;
        if (line_.starts_with("data:")) {
          line_state_ = Line::Data;
        } else {
          line_state_ = Line::Skip;
          line_.clear();
        }
      }
      if (line_state_ == Line::Prefix) {
        if (whole) {
          merge_event_line(line_, events_);
          line_done();
        }
        return;
      }
      if (line_state_ == Line::Skip) {
        if (whole) line_done();
        return;
      }
      [[fallthrough]];
    case Line::Data:
      // The limit counts the "data:" prefix too. The piece that would exceed it is not appended
      // but goes straight to the scanner, after the bytes already held.
      if (line_.size() + piece.size() <= line_limit_) {
        line_.append(piece);
        if (whole) {
          merge_event_line(line_, events_);
          line_done();
        }
        return;
      }
      payload_ = std::make_unique<UsageScanner>(true);
      payload_->feed(std::string_view(line_).substr(5));
      line_.clear();
      // Gives the memory back and makes kept_line_bytes() report 0 for a line being scanned.
      line_.shrink_to_fit();
      line_state_ = Line::Scan;
      [[fallthrough]];
    case Line::Scan:
      payload_->feed(piece);
      if (whole) {
        if (auto one = payload_->finish()) fold_event(std::move(*one), events_);
        line_done();
      }
      return;
    case Line::Skip:
      if (whole) line_done();
      return;
  }
}

Usage UsageReader::finish() {
  // Must come before the results are read, as the last event may still be held in line_ or
  // payload_.
  if (line_state_ != Line::Start && utf8_) line_piece({}, true);  // a last line without "\n"
  if (auto doc = document_->finish()) return std::move(*doc);
  // A body that ends inside a character is not UTF-8, so its events are discarded, as
  // merge_event_stream does for a whole text.
  if (!utf8_ || utf8_more_ != 0) return {};
  return std::move(events_);
}

}  // namespace vosh_daemon
