#include "usage.hpp"

#include "json_scan.hpp"
#include "vosh_core/error.hpp"

namespace vosh_daemon {

namespace {

// Length of the Unicode white-space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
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

std::string_view trim_start(std::string_view s) {
  while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
  return s;
}

// Length of the Unicode white-space character that ends `s`, or 0.
std::size_t white_space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (white_space_at(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  while (std::size_t n = white_space_before_end(s)) s.remove_suffix(n);
  return s;
}

// Drops an incomplete UTF-8 sequence at the very end, as a capture limit
// leaves when it cuts inside a character.
std::string_view drop_cut_character(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const auto b = static_cast<unsigned char>(s[s.size() - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = 1;
    if ((b & 0xE0) == 0xC0) {
      need = 2;
    } else if ((b & 0xF0) == 0xE0) {
      need = 3;
    } else if ((b & 0xF8) == 0xF0) {
      need = 4;
    }
    return need > back ? s.substr(0, s.size() - back) : s;
  }
  return s;
}

// An event can only add a model or a count through one of these member
// names, spelled out or with ASCII letters behind "\u00" escapes; the rest
// of a long stream (its content deltas) need not be parsed at all.
bool may_carry_usage(std::string_view payload) {
  if (payload.find("model") != std::string_view::npos ||
      payload.find("_tokens") != std::string_view::npos) {
    return true;
  }
  for (auto at = payload.find("\\u00"); at != std::string_view::npos;
       at = payload.find("\\u00", at + 1)) {
    if (at + 4 < payload.size() && payload[at + 4] >= '2' && payload[at + 4] <= '7') return true;
  }
  return false;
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

    line = trim_start(line);
    if (!line.starts_with("data:")) continue;
    const auto payload = trim(line.substr(5));
    if (payload.empty() || payload == "[DONE]" || !may_carry_usage(payload)) continue;
    auto one = scan_usage(payload);
    if (!one) continue;
    if (!acc.model && one->model) acc.model = std::move(one->model);
    if (one->tokens_in != 0) acc.tokens_in = one->tokens_in;
    if (one->tokens_out != 0) acc.tokens_out = one->tokens_out;
  }
}

Usage extract_usage_and_model(std::string_view bytes) {
  if (auto doc = scan_usage(bytes)) return std::move(*doc);
  Usage out;
  merge_event_stream(bytes, out);
  return out;
}

Usage extract_usage_head_and_tail(std::string_view head, std::string_view tail) {
  Usage out = extract_usage_and_model(drop_cut_character(head));
  merge_event_stream(tail, out);
  return out;
}

}  // namespace vosh_daemon
