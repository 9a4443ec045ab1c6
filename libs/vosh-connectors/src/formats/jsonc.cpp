/*
 * Reads and replaces one string member of a JSONC text by byte offset, without building a tree.
 * lexeme_at classifies what starts at a position and skip_lexeme steps past it; the finders loop
 * over these two, so a brace inside a string or comment is not taken for structure.
 * upsert_string_key and read_string_value both go from a key's opening quote to its value through
 * member_value_start. No state is kept between calls. A scan has to start in code, since one begun
 * inside a string would take its closing quote for an opening one.
 */
#include "formats/jsonc.hpp"

#include <fmt/format.h>

namespace vosh_connectors::jsonc {

namespace {

std::string quoted(std::string_view key) {
  return fmt::format("\"{}\"", key);
}

}  // namespace

std::string_view after_bom(std::string_view text) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

Lexeme lexeme_at(std::string_view text, std::size_t pos, std::size_t end) {
  if (end > text.size()) end = text.size();
  if (pos >= end) return Lexeme::Code;
  const char c = text[pos];
  if (c == '"') return Lexeme::String;
  if (c == '/' && pos + 1 < end) {
    if (text[pos + 1] == '/') return Lexeme::LineComment;
    if (text[pos + 1] == '*') return Lexeme::BlockComment;
  }
  return Lexeme::Code;
}

Skip skip_lexeme(std::string_view text, std::size_t pos, std::size_t end) {
  if (end > text.size()) end = text.size();
  switch (lexeme_at(text, pos, end)) {
    case Lexeme::Code:
      return {pos + 1, true};
    case Lexeme::String:
      for (std::size_t i = pos + 1; i < end; ++i) {
        if (text[i] == '\\') {
          // Stepping over the escaped byte keeps the \" in "a\"b" from ending the string. A
          // backslash as the last byte pushes i past end, so the string counts as unclosed.
          ++i;
        } else if (text[i] == '"') {
          return {i + 1, true};
        }
      }
      return {end, false};
    case Lexeme::LineComment:
      for (std::size_t i = pos + 2; i < end; ++i) {
        if (text[i] == '\n' || text[i] == '\r') return {i, true};
      }
      return {end, false};
    case Lexeme::BlockComment:
      for (std::size_t i = pos + 2; i + 1 < end; ++i) {
        if (text[i] == '*' && text[i + 1] == '/') return {i + 2, true};
      }
      return {end, false};
  }
  return {end, false};
}

std::size_t skip_space_and_comments(std::string_view text, std::size_t pos, std::size_t end) {
  if (end > text.size()) end = text.size();
  while (pos < end) {
    if (is_space(text[pos])) {
      ++pos;
      continue;
    }
    const Lexeme lexeme = lexeme_at(text, pos, end);
    if (lexeme != Lexeme::LineComment && lexeme != Lexeme::BlockComment) break;
    // The line break that ends a line comment is left in place and consumed as white space on the
    // next pass.
    pos = skip_lexeme(text, pos, end).next;
  }
  return pos;
}

std::optional<std::size_t> member_value_start(std::string_view text, std::size_t name_end,
                                              std::size_t end) {
  if (end > text.size()) end = text.size();
  const std::size_t colon = skip_space_and_comments(text, name_end, end);
  if (colon >= end || text[colon] != ':') return std::nullopt;
  return skip_space_and_comments(text, colon + 1, end);
}

std::optional<std::size_t> first_open_brace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (lexeme_at(text, i, text.size()) == Lexeme::Code && text[i] == '{') return i;
    i = skip_lexeme(text, i, text.size()).next;
  }
  return std::nullopt;
}

std::optional<std::size_t> find_key_position(std::string_view text, std::string_view key) {
  const std::string needle = quoted(key);
  // Signed, so a stray '}' takes the depth to -1 instead of wrapping to a huge value.
  long depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const Lexeme lexeme = lexeme_at(text, i, text.size());
    // In {"a":{"k":1},"k":2} the key k at offset 6 is passed over because depth is 2 there, and 13
    // is returned.
    if (lexeme == Lexeme::String && depth == 1 && text.substr(i).starts_with(needle)) return i;
    if (lexeme == Lexeme::Code) {
      if (text[i] == '{') ++depth;
      if (text[i] == '}') --depth;
    }
    i = skip_lexeme(text, i, text.size()).next;
  }
  return std::nullopt;
}

std::string json_escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Without the cast, non-ASCII bytes would be negative where char is signed and would be
        // escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out;
}

vosh_core::Result<std::string> upsert_string_key(std::string_view text, std::string_view key,
                                                 std::string_view value,
                                                 std::string_view error_path) {
  const auto parse_error = [&](std::string message) {
    return std::unexpected(
        vosh_core::VoshError::config_parse(std::string(error_path), std::move(message)));
  };
  const std::optional<std::size_t> found = find_key_position(text, key);
  if (!found) {
    const std::optional<std::size_t> brace = first_open_brace(text);
    if (!brace) return parse_error("no root '{' found in JSONC document");
    // The text is split just after the brace: {"a":1} keeps its "{", then comes the new line with
    // the member, then "a":1} unchanged.
    std::string out(text.substr(0, *brace + 1));
    out += fmt::format("\n  \"{}\": \"{}\",", key, json_escape(value));
    out += text.substr(*brace + 1);
    return out;
  }
  const std::optional<std::size_t> start =
      member_value_start(text, *found + key.size() + 2, text.size());
  if (!start) return parse_error(fmt::format("expected ':' after {}", quoted(key)));
  const std::size_t i = *start;
  if (i >= text.size() || text[i] != '"') {
    return parse_error(fmt::format("expected string value for {}", quoted(key)));
  }
  const Skip literal = skip_lexeme(text, i, text.size());
  // An unclosed literal reports the end of the text as its end, so splicing there would drop the
  // rest of the document.
  if (!literal.closed) {
    return parse_error(fmt::format("unterminated string value for {}", quoted(key)));
  }
  std::string out(text.substr(0, i));
  out += '"';
  out += json_escape(value);
  out += '"';
  out += text.substr(literal.next);
  return out;
}

// The name's length is taken from key, not from the text, so key must be the one key_pos was found
// with.
std::optional<std::string> read_string_value(std::string_view text, std::size_t key_pos,
                                             std::string_view key) {
  const std::optional<std::size_t> start =
      member_value_start(text, key_pos + key.size() + 2, text.size());
  if (!start || *start >= text.size() || text[*start] != '"') return std::nullopt;
  std::size_t i = *start;
  std::string value;
  // The first ++i steps over the opening quote, which would otherwise end the value at once as
  // empty.
  for (++i; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') return value;
    if (c != '\\') {
      value += c;
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case 'b':
        value += '\b';
        break;
      case 'f':
        value += '\f';
        break;
      case 'n':
        value += '\n';
        break;
      case 'r':
        value += '\r';
        break;
      case 't':
        value += '\t';
        break;
      default:
        value += text[i];  // '"', '\\', '/' and any other byte stand for themselves
    }
  }
  return std::nullopt;
}

}  // namespace vosh_connectors::jsonc
