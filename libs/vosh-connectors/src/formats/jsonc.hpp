#pragma once

// A small byte scanner for JSON with comments (the settings files of VS
// Code and Zed). It never builds a tree: it finds positions in the text so
// that an edit can change one value and leave every other byte, comment and
// trailing comma as the user wrote them. Every byte it tests is ASCII, so
// multi-byte UTF-8 characters pass through as ordinary bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/error.hpp"

namespace vosh_connectors::jsonc {

// What starts at a position in code (outside strings and comments).
enum class Lexeme { Code, String, LineComment, BlockComment };

// The lexeme starting at `pos`: a '"' opens a string; "//" a line comment;
// "/*" a block comment; anything else (a '/' last in the range or followed
// by another byte) is code. Both bytes of a comment opener must lie before
// `end`.
Lexeme lexeme_at(std::string_view text, std::size_t pos, std::size_t end);

// Skipping a string or comment that starts at `pos`.
struct Skip {
  std::size_t next;  // where scanning goes on
  bool closed;       // false: the string or comment ran to `end`
};

// Skips the string or comment that `lexeme_at(text, pos, end)` found there.
// A string ends after its first unescaped '"' (a backslash makes the next
// byte ordinary). A line comment ends at its line feed or carriage return
// (a lone CR ends a line for the editors' own readers too), which is left
// as the next (ordinary) byte. A block comment ends after the first "*/"
// whose '*' stands at least two bytes after the opening '/'. Unclosed ones
// give `next` = `end` and `closed` = false. For Code, `next` is `pos` + 1.
Skip skip_lexeme(std::string_view text, std::size_t pos, std::size_t end);

// The text after a leading UTF-8 byte-order mark, or the whole text. The
// editors read past the mark; an edit keeps it and scans what follows.
std::string_view after_bom(std::string_view text);

// The white space of every scan here: space, tab, line feed, form feed and
// carriage return, as the editors' JSON-with-comments readers take them.
bool is_space(char c);

// The first position from `pos` on, before `end`, that is neither white
// space (is_space) nor part of a comment: JSONC allows a comment wherever
// white space may stand. A comment not closed before `end` gives `end`.
std::size_t skip_space_and_comments(std::string_view text, std::size_t pos, std::size_t end);

// Where a member's value starts, `name_end` being just past the closing
// quote of its name: white space and comments, ':', white space and
// comments. The result may be `end`. None when no ':' follows the name.
std::optional<std::size_t> member_value_start(std::string_view text, std::size_t name_end,
                                              std::size_t end);

// Offset of the first '{' outside strings and comments, depth ignored.
std::optional<std::size_t> first_open_brace(std::string_view text);

// The first '"' in code at brace depth exactly 1 (square brackets do not
// count) from which the text begins with the key in double quotes (the key
// as given, not escaped). That quote may open a member name, a value or an
// array element alike; keys of nested objects are never found, nor keys in
// comments or inside other strings.
std::optional<std::size_t> find_key_position(std::string_view text, std::string_view key);

// The value escaped for a JSON string literal: '\\' and '"' get a
// backslash, tab, line feed and carriage return their letter escapes, other
// bytes below 0x20 a \u escape with four lower-case hex digits; everything
// else ('/', 0x7f, non-ASCII) is copied.
std::string json_escape(std::string_view value);

// Sets the top-level string member `key` to `value`. A found key keeps its
// spelling, colon, spacing and comments; only the old string literal is
// replaced. White space and comments may stand on either side of the colon.
// A missing key is inserted as `"key": "value",` on its own line (two
// spaces of indentation) right after the first '{'; the comma is always
// written, which JSONC accepts before a '}'. Errors are ConfigParse on
// `error_path` with "expected ':' after \"key\"", "expected string value
// for \"key\"", "unterminated string value for \"key\"" or "no root '{'
// found in JSONC document".
vosh_core::Result<std::string> upsert_string_key(std::string_view text, std::string_view key,
                                                 std::string_view value,
                                                 std::string_view error_path);

// The decoded string value of the member whose key's opening quote is at
// `key_pos`: white space and comments, ':', white space and comments, then
// a string literal. Escapes \" \\ \/ \b \f \n \r \t are decoded, any other
// escaped byte stands for itself (\u is not decoded: "u" and its digits
// stay). None when the colon or the opening quote is missing or the literal
// is not closed.
std::optional<std::string> read_string_value(std::string_view text, std::size_t key_pos,
                                             std::string_view key);

}  // namespace vosh_connectors::jsonc
