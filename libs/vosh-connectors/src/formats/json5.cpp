/*
 * Parses JSON5 text into a JSON value by recursive descent, in a single forward pass. The entry
 * point builds a Reader, whose value method looks at the next byte and hands over to the object,
 * array, string, number or keyword code; objects and arrays call value again for their contents.
 * The methods share one reading position and return false on failure, after recording an error.
 * Callers pass that false straight up, and the document step turns the recorded error into a
 * message with line and column.
 */
#include "formats/json5.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "vosh_core/json.hpp"
#include "vosh_core/utf8.hpp"

namespace vosh_connectors::json5 {

using nlohmann::json;
using vosh_core::fail;
using vosh_core::Result;
using vosh_core::VoshError;

namespace {

constexpr std::size_t kEnd = std::string_view::npos;

// One decoded code point and its length in bytes; length 0 at the end of
// the text or on bytes that are not UTF-8.
struct CodePoint {
  char32_t cp = 0;
  std::size_t len = 0;
};

// Callers must test len and not cp, because a NUL byte is a valid code point with cp 0 and len 1.
// The smallest value allowed for each length catches overlong forms: 0xC0 0x80 decodes to 0, which
// is below 0x80, and is refused.
CodePoint decode_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return {};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (i + len > s.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

bool is_line_terminator(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029;
}

// JSON5 white space: the ASCII ones, NBSP, BOM, the line terminators and
// the other space separators.
bool is_space(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Member names: ASCII letters, "$", "_" and, without the Unicode tables,
// every non-ASCII code point that is not white space. Digits only after
// the first.
bool is_ident_start(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' ||
         (c >= 0x80 && !is_space(c));
}

bool is_ident_part(char32_t c) {
  return is_ident_start(c) || is_digit(c);
}

// Holds the state of one parse and is meant for one call of document. The text is only viewed, so
// it must outlive the reader; strings in the result are copies. Methods that consume input leave
// the position just after what they read when they return true.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<json> document() {
    json root;
    // Space is skipped before and after the root, and anything left over is an error.
    // Dereferencing error_ below relies on the rule that no step returns false without first
    // calling error.
    if (skip_space() && value(root) && skip_space() && at_end_or_fail()) return root;
    return fail(VoshError::json(*error_ + position(error_at_)));
  }

 private:
  // --- position and errors ------------------------------------------------

  bool error(std::string what, std::size_t at) {
    // The first error wins, so a later, more general one cannot replace the message closest to the
    // cause. Returning false lets callers write "return error(...)".
    if (!error_) {
      error_ = std::move(what);
      error_at_ = at;
    }
    return false;
  }
  bool error(std::string what) { return error(std::move(what), i_); }

  std::string position(std::size_t at) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t k = 0; k < at && k < s_.size();) {
      const char c = s_[k];
      if (c == '\n' || (c == '\r' && (k + 1 >= s_.size() || s_[k + 1] != '\n'))) {
        ++line;
        column = 1;
        ++k;
        continue;
      }
      const CodePoint cp = decode_at(s_, k);
      // Columns count code points, not bytes. An invalid byte counts as one, which also keeps the
      // loop moving when decode_at returns length 0.
      k += cp.len == 0 ? 1 : cp.len;
      if (c != '\r') ++column;
    }
    return fmt::format(" at line {} column {}", line, column);
  }

  // What stands at the reading position, for messages.
  bool unexpected() {
    const CodePoint c = decode_at(s_, i_);
    if (i_ >= s_.size()) return error("unexpected end of input");
    if (c.len == 0) return error("invalid UTF-8 byte");
    std::string shown;
    vosh_core::append_utf8(shown, c.cp);
    // Control characters would garble the message, so they are shown by number: a tab appears as
    // U+0009.
    if (c.cp < 0x20) shown = fmt::format("U+{:04X}", static_cast<std::uint32_t>(c.cp));
    return error(fmt::format("unexpected character '{}'", shown));
  }

  bool at_end_or_fail() { return i_ >= s_.size() || unexpected(); }

  CodePoint peek() const { return decode_at(s_, i_); }
  // Comparing single bytes is enough for ASCII characters, since no byte of a multi-byte UTF-8
  // sequence is below 0x80.
  bool peek_is(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool starts_with(std::string_view word) const { return s_.substr(i_).starts_with(word); }

  // --- white space and comments ------------------------------------------

  bool skip_space() {
    while (i_ < s_.size()) {
      const CodePoint c = peek();
      if (c.len != 0 && is_space(c.cp)) {
        i_ += c.len;
      } else if (starts_with("//")) {
        i_ += 2;
        while (i_ < s_.size()) {
          const CodePoint d = peek();
          if (d.len == 0) return unexpected();
          // The terminator is left in place; the outer loop then takes it as white space.
          if (is_line_terminator(d.cp)) break;
          i_ += d.len;
        }
      } else if (starts_with("/*")) {
        const std::size_t open = i_;
        const std::size_t close = s_.find("*/", i_ + 2);
        if (close == kEnd) return error("unterminated block comment", open);
        i_ = close + 2;
      } else {
        break;
      }
    }
    return true;
  }

  // --- values ---------------------------------------------------------------

  bool value(json& out) {
    if (i_ >= s_.size()) return error("unexpected end of input");
    const char c = s_[i_];
    if (c == '{') return object(out);
    if (c == '[') return array(out);
    if (c == '"' || c == '\'') {
      std::string text;
      if (!string(text)) return false;
      out = std::move(text);
      return true;
    }
    // A sign or a point may start a number here, as in "+1" or ".5", which plain JSON does not
    // allow.
    if (c == '-' || c == '+' || c == '.' || is_digit(static_cast<unsigned char>(c)))
      return number(out);
    if (literal("null")) {
      out = nullptr;
      return true;
    }
    if (literal("true")) {
      out = true;
      return true;
    }
    if (literal("false")) {
      out = false;
      return true;
    }
    // Sent to number only for its clearer message; both words are refused there, with or without a
    // sign.
    if (starts_with("Infinity") || starts_with("NaN")) return number(out);
    return unexpected();
  }

  // A keyword that is not the start of a longer name.
  bool literal(std::string_view word) {
    if (!starts_with(word)) return false;
    const CodePoint next = decode_at(s_, i_ + word.size());
    // Without this check "nullable" would be read as null followed by stray text. The position has
    // not moved yet, so the caller can try the next keyword.
    if (next.len != 0 && is_ident_part(next.cp)) return false;
    i_ += word.size();
    return true;
  }

  bool enter() {
    // Bounds the recursion through value, object and array, so deeply nested input ends in an
    // error and not in an exhausted stack. Only the success paths of object and array lower the
    // count again, since a failure ends the whole parse.
    if (depth_ >= vosh_core::JSON_MAX_DEPTH) return error("recursion limit exceeded");
    ++depth_;
    ++i_;
    return true;
  }

  bool object(json& out) {
    if (!enter()) return false;
    out = json::object();
    if (!skip_space()) return false;
    // Testing for "}" at the top of each round is what permits a trailing comma: in "{a:1,}" the
    // comma branch continues and the loop then ends. "{,}" still fails, because a comma cannot
    // start a member name.
    while (!peek_is('}')) {
      std::string key;
      if (peek_is('"') || peek_is('\'')) {
        if (!string(key)) return false;
      } else if (!identifier(key)) {
        return false;
      }
      if (!skip_space()) return false;
      if (!peek_is(':')) return i_ >= s_.size() ? unexpected() : error("expected ':'");
      ++i_;
      json member;
      if (!skip_space() || !value(member) || !skip_space()) return false;
      // With duplicate names the last value replaces the earlier one.
      out[key] = std::move(member);
      if (peek_is(',')) {
        ++i_;
        if (!skip_space()) return false;
        continue;
      }
      if (!peek_is('}')) return i_ >= s_.size() ? unexpected() : error("expected ',' or '}'");
    }
    ++i_;
    --depth_;
    return true;
  }

  bool array(json& out) {
    if (!enter()) return false;
    out = json::array();
    if (!skip_space()) return false;
    // Works like the loop in object: "[1,]" is accepted, while "[,]" and "[1,,2]" fail because
    // value finds a comma where an element should be.
    while (!peek_is(']')) {
      json element;
      if (!value(element) || !skip_space()) return false;
      out.push_back(std::move(element));
      if (peek_is(',')) {
        ++i_;
        if (!skip_space()) return false;
        continue;
      }
      if (!peek_is(']')) return i_ >= s_.size() ? unexpected() : error("expected ',' or ']'");
    }
    ++i_;
    --depth_;
    return true;
  }

  // --- names and strings ----------------------------------------------------

  // Four hexadecimal digits after "\u", at the reading position.
  bool hex4(char32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = i_ < s_.size() ? hex_value(static_cast<unsigned char>(s_[i_])) : -1;
      if (v < 0) return error("invalid \\u escape");
      out = (out << 4) | static_cast<char32_t>(v);
      ++i_;
    }
    return true;
  }

  // "\u" escapes, joining a surrogate pair into one code point.
  bool unicode_escape(char32_t& out) {
    // The caller has already consumed the backslash and the "u", so this is the offset of the
    // backslash, used to report a bad pair at its beginning.
    const std::size_t start = i_ - 2;
    if (!hex4(out)) return false;
    if (out >= 0xDC00 && out <= 0xDFFF) return error("lone low surrogate in \\u escape", start);
    if (out >= 0xD800 && out <= 0xDBFF) {
      char32_t low = 0;
      if (!starts_with("\\u")) return error("high surrogate without its low half", start);
      i_ += 2;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error("high surrogate without its low half", start);
      out = 0x10000 + ((out - 0xD800) << 10) + (low - 0xDC00);
    }
    return true;
  }

  bool identifier(std::string& out) {
    bool first = true;
    while (true) {
      char32_t cp = 0;
      if (starts_with("\\u")) {
        i_ += 2;
        if (!unicode_escape(cp)) return false;
      } else {
        const CodePoint c = peek();
        if (c.len == 0 || !(first ? is_ident_start(c.cp) : is_ident_part(c.cp))) break;
        cp = c.cp;
        i_ += c.len;
      }
      vosh_core::append_utf8(out, cp);
      first = false;
    }
    // No character was taken, so the name would be empty. A quoted name may be empty, since it
    // goes through string instead.
    if (first) return i_ >= s_.size() ? unexpected() : error("expected a member name");
    return true;
  }

  bool string(std::string& out) {
    const char quote = s_[i_];
    const std::size_t open = i_;
    ++i_;
    while (true) {
      if (i_ >= s_.size()) return error("unterminated string", open);
      const CodePoint c = peek();
      if (c.len == 0) return unexpected();
      // Only the quote that opened the string closes it; the other kind is ordinary text.
      if (c.cp == static_cast<unsigned char>(quote)) {
        ++i_;
        return true;
      }
      // U+2028 and U+2029 are not refused here, so they may stand in a string unescaped.
      if (c.cp == '\n' || c.cp == '\r') return error("unescaped line break in string");
      if (c.cp != '\\') {
        out.append(s_.substr(i_, c.len));
        i_ += c.len;
        continue;
      }
      ++i_;
      if (!escape(out)) return false;
    }
  }

  // The character after a backslash in a string.
  bool escape(std::string& out) {
    if (i_ >= s_.size()) return error("unterminated string");
    const CodePoint c = peek();
    if (c.len == 0) return unexpected();
    // A line continuation adds nothing; "\r\n" counts as one break.
    if (is_line_terminator(c.cp)) {
      i_ += c.len;
      // Taking "\r\n" whole matters, because a "\n" left behind would be refused by string as an
      // unescaped line break.
      if (c.cp == '\r' && peek_is('\n')) ++i_;
      return true;
    }
    i_ += c.len;
    switch (c.cp) {
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'v':
        out += '\v';
        return true;
      case '0':
        // "\0" stands alone as NUL; a digit after it would look like an octal escape, which is
        // refused.
        if (i_ < s_.size() && is_digit(static_cast<unsigned char>(s_[i_])))
          return error("invalid escape: \\0 followed by a digit", i_ - 2);
        out += '\0';
        return true;
      case 'x': {
        int hi = i_ < s_.size() ? hex_value(static_cast<unsigned char>(s_[i_])) : -1;
        int lo = i_ + 1 < s_.size() ? hex_value(static_cast<unsigned char>(s_[i_ + 1])) : -1;
        if (hi < 0 || lo < 0) return error("invalid \\x escape", i_ - 2);
        i_ += 2;
        // The two digits name a code point from U+0000 to U+00FF, not a raw byte: \xE9 is stored
        // as the two UTF-8 bytes 0xC3 0xA9, so the result stays valid UTF-8.
        vosh_core::append_utf8(out, static_cast<char32_t>(hi * 16 + lo));
        return true;
      }
      case 'u': {
        char32_t cp = 0;
        if (!unicode_escape(cp)) return false;
        vosh_core::append_utf8(out, cp);
        return true;
      }
      default:
        if (is_digit(c.cp)) return error("invalid escape: digit after backslash", i_ - 2);
        // Every other character stands for itself (\' \" \\ \/ ...).
        out.append(s_.substr(i_ - c.len, c.len));
        return true;
    }
  }

  // --- numbers --------------------------------------------------------------

  std::size_t digits_from(std::size_t k) const {
    while (k < s_.size() && is_digit(static_cast<unsigned char>(s_[k]))) ++k;
    return k;
  }

  bool number(json& out) {
    const std::size_t start = i_;
    bool negative = false;
    if (peek_is('+') || peek_is('-')) {
      negative = s_[i_] == '-';
      ++i_;
    }
    // Checked after the sign, so "-Infinity" and "+NaN" get this message as well.
    if (starts_with("Infinity") || starts_with("NaN"))
      return error("NaN and Infinity have no JSON form", start);

    if (starts_with("0x") || starts_with("0X")) {
      i_ += 2;
      std::uint64_t v = 0;
      const std::size_t first = i_;
      bool overflow = false;
      while (i_ < s_.size()) {
        const int h = hex_value(static_cast<unsigned char>(s_[i_]));
        if (h < 0) break;
        // If any of the top four bits is already set, the next shift would lose it. Sixteen "F"
        // digits still fit; a seventeenth sets the flag, and scanning goes on so that the whole
        // number is consumed.
        if (v > (UINT64_MAX >> 4)) overflow = true;
        v = (v << 4) | static_cast<std::uint64_t>(h);
        ++i_;
      }
      if (i_ == first) return error("expected hexadecimal digits", start);
      if (!after_number()) return false;
      // A negative value may reach 2^63, one more than the largest positive int64, so that
      // -0x8000000000000000 is accepted as the smallest int64.
      if (overflow || (negative && v > static_cast<std::uint64_t>(INT64_MAX) + 1))
        return error("hexadecimal number out of range", start);
      if (!negative) {
        out = v;
      } else {
        // Negating in unsigned arithmetic avoids signed overflow for 2^63, which has no positive
        // int64 form.
        out = static_cast<std::int64_t>(0 - v);
      }
      return true;
    }

    const std::size_t int_begin = i_;
    const std::size_t int_end = digits_from(i_);
    // A single "0" passes, also before a point as in "0.5"; "01" and "00" do not.
    if (int_end - int_begin > 1 && s_[int_begin] == '0')
      return error("leading zeros are not allowed", start);
    i_ = int_end;
    std::size_t frac_begin = kEnd;
    std::size_t frac_end = kEnd;
    if (peek_is('.')) {
      // Set even when no digits follow the point, which separates "5." from "5". One side of the
      // point may be empty, but not both: "5." and ".5" pass and "." is refused.
      frac_begin = i_ + 1;
      frac_end = digits_from(frac_begin);
      i_ = frac_end;
    }
    const bool has_int = int_end > int_begin;
    const bool has_frac = frac_begin != kEnd && frac_end > frac_begin;
    if (!has_int && !has_frac) return error("expected digits", start);
    std::string_view exponent;
    if (peek_is('e') || peek_is('E')) {
      const std::size_t e = i_;
      std::size_t k = i_ + 1;
      if (k < s_.size() && (s_[k] == '+' || s_[k] == '-')) ++k;
      const std::size_t end = digits_from(k);
      if (end == k) return error("expected exponent digits", e);
      exponent = s_.substr(e, end - e);
      i_ = end;
    }
    if (!after_number()) return false;

    const std::string_view int_digits = s_.substr(int_begin, int_end - int_begin);
    // A number without point or exponent stays an exact integer if it fits: unsigned up to 2^64 -
    // 1, or signed down to -2^63. Beyond that, as with 18446744073709551616, it falls through to
    // the double below and may lose precision. "5." goes there too and becomes 5.0.
    if (frac_begin == kEnd && exponent.empty()) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(int_digits.data(), int_digits.data() + int_digits.size(), v);
      if (ec == std::errc()) {
        if (!negative) {
          out = v;
          return true;
        }
        if (v <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          out = static_cast<std::int64_t>(0 - v);
          return true;
        }
      }
    }
    // A plain decimal form from the parts, as the double reader wants it.
    std::string text = negative ? "-" : "";
    // from_chars takes no leading "+", so only a minus sign was kept. ".5" becomes "0.5", and "5."
    // loses its point.
    text += has_int ? std::string(int_digits) : std::string("0");
    if (has_frac) {
      text += '.';
      text += s_.substr(frac_begin, frac_end - frac_begin);
    }
    text += exponent;
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc::result_out_of_range) {
      // Too small rounds towards zero; too large has no JSON form.
      d = std::strtod(text.c_str(), nullptr);
      if (!std::isfinite(d)) return error("number out of range", start);
    } else if (ec != std::errc()) {
      return error("invalid number", start);
    }
    out = d;
    return true;
  }

  // A number may not run into a name or further digits ("1a", "0x1g").
  bool after_number() {
    const CodePoint c = peek();
    // The point is tested apart because it is not a name character; this is what stops "1.2.3"
    // after "1.2".
    if (c.len != 0 && (is_ident_part(c.cp) || c.cp == '.')) return unexpected();
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  // Empty until the first failure; error_at_ has a meaning only once this is set.
  std::optional<std::string> error_;
  std::size_t error_at_ = 0;
};

}  // namespace

Result<json> parse(std::string_view text) {
  // The reader lives only for this expression, so its view of the text does not outlast the call.
  return Reader(text).document();
}

}  // namespace vosh_connectors::json5
