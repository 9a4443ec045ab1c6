/*
 * Edits a TOML document while leaving the text it does not touch as written. toml++ first accepts
 * or refuses the input, then Scanner cuts it into sections of raw key lines, blank and comment
 * lines going with the piece that follows, and render joins the pieces again. A path is looked up
 * by joining a section's path with an entry's key, and typed reads pass the raw value text back to
 * toml++. Edits ask kind how a path is written before they change entries or sections.
 * sections_[0] is the root and has to stay first, because loops over headers start at 1.
 */
#include "formats/toml_document.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>

#include "vosh_core/utf8.hpp"

namespace vosh_connectors {

using vosh_core::fail;
using vosh_core::Result;
using vosh_core::VoshError;

namespace {

// A path is a prefix of itself, and the empty path is a prefix of every path. The size test comes
// first because std::equal would otherwise read past the end of a shorter `path`.
bool has_prefix(const TomlPath& path, const TomlPath& prefix) {
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

TomlPath join(const TomlPath& a, const TomlPath& b) {
  TomlPath out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// `path` must not be empty, or `end() - 1` is out of range; callers run check_parent first, which
// refuses the empty path.
TomlPath parent_of(const TomlPath& path) {
  return TomlPath(path.begin(), path.end() - 1);
}

bool is_bare_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

std::string quote_basic(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// An empty key has no bare form and is written as "". Quoting also keeps a dot inside a segment
// apart from the separators: the segments a and b.c render as a."b.c".
std::string render_key(std::string_view key) {
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_char)) return std::string(key);
  return quote_basic(key);
}

std::string render_path(const TomlPath& path) {
  std::string out;
  for (const auto& seg : path) {
    if (!out.empty()) out += '.';
    out += render_key(seg);
  }
  return out;
}

std::string render_value(const TomlValue& value) {
  if (const auto* s = std::get_if<std::string>(&value)) return quote_basic(*s);
  return std::to_string(std::get<std::int64_t>(value));
}

std::string_view line_terminator(std::string_view raw) {
  // CRLF is tested first, since such a line ends with "\n" as well.
  if (raw.ends_with("\r\n")) return "\r\n";
  if (raw.ends_with("\n")) return "\n";
  return "";
}

TomlDocument::Entry make_entry(const TomlPath& key, const TomlValue& value) {
  TomlDocument::Entry e;
  e.key = key;
  std::string k = render_path(key);
  std::string v = render_value(value);
  e.key_len = k.size();
  // The 3 is the length of " = ". For key a and value 5 the raw line is "a = 5\n" with key_len 1,
  // value_begin 4 and value_end 5.
  e.value_begin = k.size() + 3;
  e.value_end = e.value_begin + v.size();
  e.raw = k + " = " + v + "\n";
  return e;
}

// Gives `e` the key `key`, writing the key text afresh only when it changes.
void rekey(TomlDocument::Entry& e, const TomlPath& key) {
  // An equal key keeps its spelling in `raw`, such as quotes that are not strictly needed.
  if (e.key == key) return;
  std::string k = render_path(key);
  std::size_t old_len = e.key_len;
  e.raw = k + e.raw.substr(old_len);
  e.key_len = k.size();
  // The value offsets count from the start of `raw`, so they move with the key's length: changing
  // a.b to b takes value_begin from 6 to 4. The value lies after the key, so the subtraction
  // cannot wrap.
  e.value_begin = e.value_begin - old_len + k.size();
  e.value_end = e.value_end - old_len + k.size();
  e.key = key;
}

// Splits a document that toml++ accepted into sections and key lines. Every
// byte of the input lands in exactly one piece, so rendering the pieces in
// order gives the input back.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  std::size_t pos() const { return i_; }
  bool done() const { return i_ >= s_.size(); }
  // Past the end this gives a zero byte, so lookahead needs no bounds test of its own.
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  void advance(std::size_t n) { i_ = std::min(s_.size(), i_ + n); }
  void skip_ws() {
    while (!done() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Consumes the rest of the line, its terminator included.
  void skip_line() {
    while (!done() && s_[i_] != '\n') ++i_;
    if (!done()) ++i_;
  }
  // A '#' counts as the end, which lets parse treat a comment line like a blank one. A carriage
  // return counts only as part of CRLF.
  bool at_line_end() const {
    char c = peek();
    return done() || c == '\n' || c == '#' || (c == '\r' && peek(1) == '\n');
  }

  // A dotted key; returns its segments and leaves the position after the
  // last segment (before any whitespace).
  TomlPath key() {
    TomlPath out;
    while (true) {
      out.push_back(segment());
      // White space may stand before a dot, so it is skipped on trial. Without a dot the position
      // goes back, because parse measures key_len from here and must not count trailing blanks.
      std::size_t save = i_;
      skip_ws();
      if (peek() == '.') {
        ++i_;
        skip_ws();
        continue;
      }
      i_ = save;
      return out;
    }
  }

  // Skips one value; for a scalar, stops before trailing whitespace.
  void value() {
    // The triple quotes are tested before the single one; otherwise """ would be read as an empty
    // string followed by a stray quote.
    if (s_.substr(i_).starts_with("\"\"\"") || s_.substr(i_).starts_with("'''")) {
      multiline_string();
    } else if (peek() == '"' || peek() == '\'') {
      single_line_string();
    } else if (peek() == '[' || peek() == '{') {
      // One counter serves both kinds of bracket, as toml++ has already checked that they pair up.
      // `[{a = 1}, 2]` runs through 1, 2, 1 and 0. Strings and comments are stepped over whole so
      // that brackets inside them do not count.
      int depth = 0;
      while (!done()) {
        char c = s_[i_];
        if (c == '"' || c == '\'') {
          if (s_.substr(i_).starts_with("\"\"\"") || s_.substr(i_).starts_with("'''")) {
            multiline_string();
          } else {
            single_line_string();
          }
        } else if (c == '#') {
          while (!done() && s_[i_] != '\n') ++i_;
        } else if (c == '[' || c == '{') {
          ++depth;
          ++i_;
        } else if (c == ']' || c == '}') {
          ++i_;
          if (--depth == 0) return;
        } else {
          ++i_;
        }
      }
    } else {
      // Runs to a comment or the line feed and then gives back trailing blanks and the carriage
      // return. Inner spaces stay, so a date and time separated by a space remain one value.
      std::size_t start = i_;
      while (!done() && s_[i_] != '\n' && s_[i_] != '#') ++i_;
      while (i_ > start && (s_[i_ - 1] == ' ' || s_[i_ - 1] == '\t' || s_[i_ - 1] == '\r')) --i_;
    }
  }

 private:
  // Returns the decoded name, not its spelling, so that a, "a" and 'a' give equal path segments
  // and compare as the same key.
  std::string segment() {
    std::string out;
    char c = peek();
    if (c == '"') {
      ++i_;
      while (!done() && s_[i_] != '"') {
        if (s_[i_] == '\\') {
          escape(out);
        } else {
          out += s_[i_++];
        }
      }
      advance(1);
    } else if (c == '\'') {
      ++i_;
      while (!done() && s_[i_] != '\'') out += s_[i_++];
      advance(1);
    } else {
      while (!done() && is_bare_char(s_[i_])) out += s_[i_++];
    }
    return out;
  }

  void escape(std::string& out) {
    ++i_;  // the backslash
    char c = peek();
    ++i_;
    // Reads up to `n` digits into a code point and appends it as UTF-8. Setting bit 0x20 lowers a
    // letter, so both 'C' and 'c' give 12. Digits are not checked here: toml++ has accepted the
    // text before the scanner runs.
    auto hex = [&](std::size_t n) {
      std::uint32_t cp = 0;
      for (std::size_t k = 0; k < n && !done(); ++k, ++i_) {
        char h = s_[i_];
        cp = cp * 16 + static_cast<std::uint32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      vosh_core::append_utf8(out, cp);
    };
    switch (c) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case 'e':
        out += '\x1B';
        break;
      case 'u':
        hex(4);
        break;
      case 'U':
        hex(8);
        break;
      case 'x':
        hex(2);
        break;
      default:
        // Covers the quote and the backslash, which stand for themselves.
        out += c;
    }
  }

  void single_line_string() {
    char q = s_[i_++];
    while (!done() && s_[i_] != q) {
      // Only double-quoted strings have escapes; in a single-quoted one the backslash is an
      // ordinary byte and must not hide the closing quote.
      if (q == '"' && s_[i_] == '\\') ++i_;
      ++i_;
    }
    advance(1);
  }

  void multiline_string() {
    char q = s_[i_];
    i_ += 3;
    while (!done()) {
      if (q == '"' && s_[i_] == '\\') {
        // The escaped byte is passed together with its backslash, so an escaped quote cannot start
        // the closing run.
        i_ += 2;
      } else if (s_[i_] == q && peek(1) == q && peek(2) == q) {
        // Up to two quotes right before the closing delimiter belong to the content.
        std::size_t run = 0;
        // Five is the longest run that can end a string: two quotes of content and the three that
        // close it.
        while (!done() && s_[i_] == q && run < 5) {
          ++i_;
          ++run;
        }
        return;
      } else {
        ++i_;
      }
    }
    // The steps of two and three bytes can overshoot the end, and substr in value() throws for a
    // position past the size.
    i_ = std::min(i_, s_.size());
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// toml++ keeps its own position text out of description(); we add ours.
std::string parse_error_text(const toml::parse_error& e) {
  const auto& begin = e.source().begin;
  std::string text(e.description());
  if (begin.line > 0) text += fmt::format(" at line {}, column {}", begin.line, begin.column);
  return text;
}

// Parses one value's text through toml++ so typed reads follow TOML exactly.
std::optional<toml::table> value_table(const TomlDocument::Entry& e) {
  // A bare value is not a document, so it is given the name v, which descend looks up again. The
  // offsets must therefore match `raw` exactly.
  std::string text = "v = ";
  text.append(e.raw, e.value_begin, e.value_end - e.value_begin);
  text += '\n';
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// A missing segment gives an empty view, and indexing an empty view gives another, so the loop
// needs no test and the caller checks the result once.
toml::node_view<const toml::node> descend(const toml::table& t, const TomlPath& rest) {
  toml::node_view<const toml::node> n = t["v"];
  for (const auto& seg : rest) n = n[std::string_view(seg)];
  return n;
}

}  // namespace

TomlDocument::TomlDocument() {
  // The root section exists from the start, so keys written before the first header have a place
  // to go.
  sections_.push_back(Section{});
}

Result<TomlDocument> TomlDocument::parse(std::string_view text, const std::filesystem::path& path) {
  try {
    (void)toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(VoshError::config_parse(path, parse_error_text(e)));
  }

  TomlDocument doc;
  Scanner sc(text);
  if (text.starts_with("\xEF\xBB\xBF")) {
    // The byte order mark is kept apart from the first piece's prefix, so it stays in front when
    // that piece is removed or something is put before it.
    doc.bom_ = text.substr(0, 3);
    sc.advance(3);
  }
  // Collects blank and comment lines until a header or key takes them as its prefix. Whatever is
  // left at the end becomes the trailer.
  std::string pending;
  while (!sc.done()) {
    std::size_t line_start = sc.pos();
    sc.skip_ws();
    if (sc.at_line_end()) {
      sc.skip_line();
      pending.append(text.substr(line_start, sc.pos() - line_start));
      continue;
    }
    // The prefix also takes the line's own indentation, so `header` and `raw` begin at the first
    // significant byte and the entry's offsets count from there.
    std::string lead =
        std::move(pending) + std::string(text.substr(line_start, sc.pos() - line_start));
    // A moved-from string has an unspecified value, so it is emptied before it collects again.
    pending.clear();
    std::size_t start = sc.pos();
    if (sc.peek() == '[') {
      bool array = sc.peek(1) == '[';
      sc.advance(array ? 2 : 1);
      sc.skip_ws();
      Section s;
      s.kind = array ? Section::Kind::Element : Section::Kind::Table;
      s.path = sc.key();
      // Takes the closing brackets and a trailing comment along, so that `header` holds the rest
      // of the line unchanged.
      sc.skip_line();
      s.prefix = std::move(lead);
      s.header = std::string(text.substr(start, sc.pos() - start));
      doc.sections_.push_back(std::move(s));
    } else {
      Entry e;
      e.prefix = std::move(lead);
      e.key = sc.key();
      e.key_len = sc.pos() - start;
      sc.skip_ws();
      sc.advance(1);  // "="
      sc.skip_ws();
      e.value_begin = sc.pos() - start;
      // A value may span several lines, so the end of the entry is found from the end of the
      // value, not from the first line feed.
      sc.value();
      e.value_end = sc.pos() - start;
      sc.skip_line();
      e.raw = std::string(text.substr(start, sc.pos() - start));
      // A key belongs to the latest header; before the first one, back() is the root.
      doc.sections_.back().entries.push_back(std::move(e));
    }
  }
  doc.trailer_ = std::move(pending);
  return doc;
}

std::string TomlDocument::render() const {
  std::string out = bom_;
  // Leaves the byte order mark out of the tests for earlier output, so a document with nothing but
  // the mark still counts as empty.
  const std::size_t base = out.size();
  auto emit = [&](std::string_view chunk) {
    if (chunk.empty()) return;
    // Only the file's last line may lack a terminator; anything after it gets one.
    if (out.size() > base && out.back() != '\n') out += '\n';
    out += chunk;
  };
  for (const auto& s : sections_) {
    // A section marked implicit has no header line while it is empty; once it gets an entry the
    // header is needed and is written.
    if (s.kind != Section::Kind::Root && !(s.implicit && s.entries.empty())) {
      if (s.fresh) {
        bool array = s.kind == Section::Kind::Element;
        // A new header is set off by a blank line, except at the top of the output.
        std::string header = std::string(out.size() > base ? "\n" : "") + (array ? "[[" : "[") +
                             render_path(s.path) + (array ? "]]\n" : "]\n");
        emit(header);
      } else {
        emit(s.prefix + s.header);
      }
    }
    for (const auto& e : s.entries) emit(e.prefix + e.raw);
  }
  emit(trailer_);
  return out;
}

// Tells whether a proper ancestor of `path` is an array of tables. Such a path is ambiguous, since
// several elements may hold it, and the lookups by path refuse it. With [[a]], a.b is under an
// array while a itself is not.
bool TomlDocument::under_array(const TomlPath& path) const {
  for (std::size_t n = 1; n < path.size(); ++n) {
    TomlPath q(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(n));
    if (std::find(empty_arrays_.begin(), empty_arrays_.end(), q) != empty_arrays_.end())
      return true;
    for (const auto& s : sections_) {
      if (s.kind == Section::Kind::Element && s.path == q) return true;
    }
  }
  return false;
}

// Matches a whole line's path, so a key inside an inline table is not found. The pointer goes into
// sections_ and does not outlive a change to the document.
const TomlDocument::Entry* TomlDocument::find_entry(const TomlPath& path) const {
  if (under_array(path)) return nullptr;
  for (const auto& s : sections_) {
    for (const auto& e : s.entries) {
      if (join(s.path, e.key) == path) return &e;
    }
  }
  return nullptr;
}

// Finds out how `path` is written, strongest evidence first: its own header, an empty array, a
// line of its own, dotted lines, headers beneath it, and last the inside of an inline value.
// Without a header for a, the line a.b = 1 makes a a dotted table, while [a.b] makes it an
// implicit one.
TomlKind TomlDocument::kind(const TomlPath& path) const {
  if (path.empty()) return TomlKind::HeaderTable;
  if (under_array(path)) return TomlKind::Absent;
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    if (sections_[i].path == path) {
      return sections_[i].kind == Section::Kind::Table ? TomlKind::HeaderTable
                                                       : TomlKind::ArrayOfTables;
    }
  }
  if (std::find(empty_arrays_.begin(), empty_arrays_.end(), path) != empty_arrays_.end()) {
    return TomlKind::ArrayOfTables;
  }
  bool dotted = false;
  bool implicit = false;
  const Entry* holder = nullptr;  // a value that may hold `path` inside it
  std::size_t depth = 0;
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const auto& s = sections_[i];
    if (i > 0 && s.path.size() > path.size() && has_prefix(s.path, path)) implicit = true;
    for (const auto& e : s.entries) {
      TomlPath a = join(s.path, e.key);
      if (a == path) return e.raw[e.value_begin] == '{' ? TomlKind::InlineTable : TomlKind::Value;
      // The first test asks that `path` ends within the dotted key itself. Under [a.b], the line c
      // = 1 says nothing about a or a.b being dotted.
      if (path.size() > s.path.size() && a.size() > path.size() && has_prefix(a, path)) {
        dotted = true;
      }
      if (a.size() < path.size() && has_prefix(path, a)) {
        // With t = {x = 1} and the path t.x, the line for t is the holder and `depth` is 1,
        // leaving x to be looked up in the value.
        holder = &e;
        depth = a.size();
      }
    }
  }
  // Both flags may be set, for a.b = 1 followed by [a.c]. Dotted wins, so add_entry extends the
  // existing lines and does not add a header for a table they already define.
  if (dotted) return TomlKind::DottedTable;
  if (implicit) return TomlKind::ImplicitTable;
  if (holder == nullptr) return TomlKind::Absent;
  auto t = value_table(*holder);
  if (!t) return TomlKind::Absent;
  auto n = descend(*t, TomlPath(path.begin() + static_cast<std::ptrdiff_t>(depth), path.end()));
  if (!n) return TomlKind::Absent;
  return n.is_table() ? TomlKind::InlineTable : TomlKind::Value;
}

namespace {

// Reads without conversion: a node of another type, or an empty view, gives nullopt.
template <class T>
std::optional<T> read_typed(const toml::node_view<const toml::node>& n);

template <>
std::optional<std::string> read_typed(const toml::node_view<const toml::node>& n) {
  if (const auto* v = n.as_string()) return v->get();
  return std::nullopt;
}

template <>
std::optional<std::int64_t> read_typed(const toml::node_view<const toml::node>& n) {
  if (const auto* v = n.as_integer()) return v->get();
  return std::nullopt;
}

}  // namespace

namespace {

// Finds the entry holding `path` (itself or an ancestor value) and reads
// through toml++.
template <class T>
std::optional<T> read_value(const std::vector<TomlDocument::Section>& sections,
                            const TomlPath& path) {
  for (const auto& s : sections) {
    for (const auto& e : s.entries) {
      TomlPath a = join(s.path, e.key);
      // The first match decides, because valid TOML cannot define the same path again in another
      // entry. The segments beyond the entry's key are looked up inside its value.
      if (a.size() <= path.size() && has_prefix(path, a)) {
        auto t = value_table(e);
        if (!t) return std::nullopt;
        return read_typed<T>(descend(
            *t, TomlPath(path.begin() + static_cast<std::ptrdiff_t>(a.size()), path.end())));
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> TomlDocument::get_string(const TomlPath& path) const {
  // Array elements share one path, so read_value would take the first element's key for the
  // answer; such paths are turned away here.
  if (path.empty() || under_array(path)) return std::nullopt;
  return read_value<std::string>(sections_, path);
}

std::optional<std::int64_t> TomlDocument::get_integer(const TomlPath& path) const {
  if (path.empty() || under_array(path)) return std::nullopt;
  return read_value<std::int64_t>(sections_, path);
}

// Lists the direct children of `table`, a name once even if several lines or headers mention it.
// For a table a, both [a.b.c] and the line a.b.d = 1 contribute b.
std::vector<std::string> TomlDocument::keys(const TomlPath& table) const {
  std::vector<std::string> out;
  auto add = [&](const std::string& k) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  };
  TomlKind k = kind(table);
  if (k == TomlKind::InlineTable) {
    for (const auto& s : sections_) {
      for (const auto& e : s.entries) {
        TomlPath a = join(s.path, e.key);
        // Looks for the line that holds the table, which may be an ancestor of it; the inner table
        // is then reached through descend.
        if (!has_prefix(table, a)) continue;
        auto t = value_table(e);
        if (!t) return out;
        auto n = descend(
            *t, TomlPath(table.begin() + static_cast<std::ptrdiff_t>(a.size()), table.end()));
        if (const auto* inl = n.as_table()) {
          for (const auto& [key, value] : *inl) add(std::string(key.str()));
        }
        return out;
      }
    }
    return out;
  }
  if (!is_table(k)) return out;
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const auto& s = sections_[i];
    if (i > 0 && s.path.size() > table.size() && has_prefix(s.path, table))
      add(s.path[table.size()]);
    for (const auto& e : s.entries) {
      TomlPath a = join(s.path, e.key);
      if (a.size() > table.size() && has_prefix(a, table)) add(a[table.size()]);
    }
  }
  // An array without elements appears in no section, so its name has to come from this list.
  for (const auto& p : empty_arrays_) {
    if (p.size() == table.size() + 1 && has_prefix(p, table)) add(p.back());
  }
  return out;
}

// Places a new section after the last one at or beneath `parent`, or failing that beneath its
// nearest ancestor that has any. For the root, [a], [a.b] and [c] with parent a, the last match is
// 2 and the result 3, just ahead of [c]. The empty path matches every header, so the loop ends
// before pop_back could meet an empty path.
std::size_t TomlDocument::insertion_index(const TomlPath& parent) const {
  for (TomlPath p = parent;; p.pop_back()) {
    std::optional<std::size_t> last;
    for (std::size_t i = 1; i < sections_.size(); ++i) {
      if (has_prefix(sections_[i].path, p)) last = i;
    }
    if (last) return *last + 1;
    if (p.empty()) return sections_.size();
  }
}

// Editing methods call this first: it turns away the empty path, on which parent_of would fail,
// and a parent that is not a table. The root is accepted as a parent without a lookup.
Result<void> TomlDocument::check_parent(const TomlPath& path) const {
  if (path.empty()) return fail(VoshError::other("the document root cannot be replaced"));
  TomlPath parent = parent_of(path);
  if (!parent.empty() && !is_table(kind(parent))) {
    return fail(VoshError::other(fmt::format("`{}` is not a table", render_path(parent))));
  }
  return {};
}

Result<void> TomlDocument::insert_table(const TomlPath& path) {
  VOSH_TRY_VOID(check_parent(path));
  if (kind(path) != TomlKind::Absent) {
    return fail(VoshError::other(fmt::format("`{}` already exists", render_path(path))));
  }
  Section s;
  s.kind = Section::Kind::Table;
  s.path = path;
  // Makes render build the header from `path`, as there is no original text for it.
  s.fresh = true;
  sections_.insert(
      sections_.begin() + static_cast<std::ptrdiff_t>(insertion_index(parent_of(path))),
      std::move(s));
  return {};
}

void TomlDocument::mark_implicit(const TomlPath& path) {
  for (auto& s : sections_) {
    if (s.kind == Section::Kind::Table && s.path == path) s.implicit = true;
  }
}

// `entry` carries a key relative to `table`. The caller must have made sure that the name is free,
// since nothing here looks for a duplicate.
void TomlDocument::add_entry(const TomlPath& table, Entry entry) {
  TomlKind k = kind(table);
  if (table.empty()) {
    sections_[0].entries.push_back(std::move(entry));
    return;
  }
  if (k == TomlKind::HeaderTable) {
    for (auto& s : sections_) {
      if (s.kind == Section::Kind::Table && s.path == table) {
        s.entries.push_back(std::move(entry));
        return;
      }
    }
  }
  if (k == TomlKind::DottedTable) {
    // Dotted keys extend the dotted table where it was written, after its last line.
    for (auto& s : sections_) {
      if (table.size() <= s.path.size() || !has_prefix(table, s.path)) continue;
      // The table's path as seen from this section. Under [a] with the line b.c = 1, the table a.b
      // gives b, so a new key d is written as b.d after that line.
      TomlPath rel(table.begin() + static_cast<std::ptrdiff_t>(s.path.size()), table.end());
      auto last = std::find_if(s.entries.rbegin(), s.entries.rend(), [&](const Entry& e) {
        return e.key.size() > rel.size() && has_prefix(e.key, rel);
      });
      if (last == s.entries.rend()) continue;
      rekey(entry, join(rel, entry.key));
      // base() of a reverse iterator points one past the element found, so the insertion lands
      // right after the last related line.
      s.entries.insert(last.base(), std::move(entry));
      return;
    }
  }
  // An implicit table gets its own header, ahead of the tables beneath it.
  std::size_t at = sections_.size();
  // Also reached when set_value has just removed the only thing that implied the table; no section
  // matches then and the new header goes at the end.
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    if (has_prefix(sections_[i].path, table)) {
      at = i;
      break;
    }
  }
  Section s;
  s.kind = Section::Kind::Table;
  s.path = table;
  s.fresh = true;
  s.entries.push_back(std::move(entry));
  sections_.insert(sections_.begin() + static_cast<std::ptrdiff_t>(at), std::move(s));
}

Result<void> TomlDocument::set_value(const TomlPath& table, std::string_view key,
                                     const TomlValue& value) {
  TomlPath path = table;
  path.emplace_back(key);
  VOSH_TRY_VOID(check_parent(path));
  TomlKind k = kind(path);
  if (k == TomlKind::Value || k == TomlKind::InlineTable) {
    for (auto& s : sections_) {
      for (auto& e : s.entries) {
        if (join(s.path, e.key) != path) continue;
        // The search starts after the key, because a quoted key may itself contain '='.
        std::size_t eq = e.raw.find('=', e.key_len);
        std::string v = render_value(value);
        std::string term(line_terminator(e.raw));
        // Keeps the key, the spacing before '=' and the line ending, so a CRLF file stays one. `a
        // =  1\r\n` set to 2 becomes `a  = 2\r\n`, with '=' at 3 and the value at 5.
        e.raw = e.raw.substr(0, eq + 1) + " " + v + term;
        e.value_begin = eq + 2;
        e.value_end = e.value_begin + v.size();
        return {};
      }
    }
    return fail(VoshError::other(fmt::format("`{}` lies inside a value", render_path(path))));
  }
  // A table or array of that name has to go with everything beneath it, or the name would be
  // defined twice.
  if (k != TomlKind::Absent) remove(path);
  add_entry(table, make_entry({std::string(key)}, value));
  return {};
}

// Erases whatever lies at or beneath `path`: headers, lines and remembered empty arrays. A path
// inside an inline value has no line of its own, so nothing is erased and the result is false.
bool TomlDocument::remove(const TomlPath& path) {
  if (path.empty()) return false;
  TomlKind k = kind(path);
  if (k == TomlKind::Absent) return false;
  bool removed = false;
  // Counts down so that an erase does not shift sections still to be visited, and stops at 1 so
  // that the root stays.
  for (std::size_t i = sections_.size(); i-- > 1;) {
    if (has_prefix(sections_[i].path, path)) {
      sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(i));
      removed = true;
    }
  }
  for (auto& s : sections_) {
    auto n = s.entries.size();
    std::erase_if(s.entries, [&](const Entry& e) { return has_prefix(join(s.path, e.key), path); });
    removed = removed || n != s.entries.size();
  }
  auto n = empty_arrays_.size();
  std::erase_if(empty_arrays_, [&](const TomlPath& p) { return has_prefix(p, path); });
  return removed || n != empty_arrays_.size();
}

Result<void> TomlDocument::insert_array_of_tables(const TomlPath& path) {
  VOSH_TRY_VOID(check_parent(path));
  if (kind(path) != TomlKind::Absent) {
    return fail(VoshError::other(fmt::format("`{}` already exists", render_path(path))));
  }
  // TOML has no header for an array of tables without elements, so the path is only remembered.
  // render writes nothing for it until append_element adds a section.
  empty_arrays_.push_back(path);
  return {};
}

// The results are positions in sections_, so they must be fetched again after a section is
// inserted or erased.
std::vector<std::size_t> TomlDocument::elements(const TomlPath& array) const {
  std::vector<std::size_t> out;
  if (under_array(array)) return out;
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    if (sections_[i].kind == Section::Kind::Element && sections_[i].path == array) out.push_back(i);
  }
  return out;
}

// Tables with a longer path right after an element belong to it; the next [[a]] has an equal
// length and ends the run. With the root, [[a]], [a.b] and [[a]], the element at 1 ends at 3.
std::size_t TomlDocument::element_end(std::size_t index) const {
  const TomlPath& p = sections_[index].path;
  std::size_t j = index + 1;
  while (j < sections_.size() && sections_[j].path.size() > p.size() &&
         has_prefix(sections_[j].path, p)) {
    ++j;
  }
  return j;
}

std::size_t TomlDocument::element_count(const TomlPath& array) const {
  return elements(array).size();
}

std::optional<std::string> TomlDocument::element_string(const TomlPath& array, std::size_t index,
                                                        std::string_view key) const {
  auto els = elements(array);
  if (index >= els.size()) return std::nullopt;
  for (const auto& e : sections_[els[index]].entries) {
    // Considers plain keys of the element itself, not dotted keys or the tables beneath it.
    if (e.key.size() == 1 && e.key[0] == key) {
      auto t = value_table(e);
      if (!t) return std::nullopt;
      return read_typed<std::string>(descend(*t, {}));
    }
  }
  return std::nullopt;
}

namespace {

TomlDocument::Section fresh_element(const TomlPath& array, const TomlTable& table) {
  TomlDocument::Section s;
  s.kind = TomlDocument::Section::Kind::Element;
  s.path = array;
  s.fresh = true;
  for (const auto& [key, value] : table.entries) s.entries.push_back(make_entry({key}, value));
  return s;
}

}  // namespace

Result<void> TomlDocument::append_element(const TomlPath& array, const TomlTable& table) {
  VOSH_TRY_VOID(check_parent(array));
  TomlKind k = kind(array);
  if (k != TomlKind::Absent && k != TomlKind::ArrayOfTables) {
    return fail(
        VoshError::other(fmt::format("`{}` is not an array of tables", render_path(array))));
  }
  auto els = elements(array);
  // A further element goes after the last one's sub-tables; put before them, it would take them
  // over. The first element goes where a new child table would.
  std::size_t at = els.empty() ? insertion_index(parent_of(array)) : element_end(els.back());
  sections_.insert(sections_.begin() + static_cast<std::ptrdiff_t>(at),
                   fresh_element(array, table));
  // The array now shows in sections_, so it leaves the list of empty ones.
  std::erase(empty_arrays_, array);
  return {};
}

Result<void> TomlDocument::replace_element(const TomlPath& array, std::size_t index,
                                           const TomlTable& table) {
  auto els = elements(array);
  if (index >= els.size()) {
    return fail(VoshError::other(fmt::format("`{}` has no element {}", render_path(array), index)));
  }
  std::size_t at = els[index];
  // The element goes together with its sub-tables, which would otherwise attach to the new
  // element. Erasing from `at` on leaves `at` valid for the insertion.
  sections_.erase(sections_.begin() + static_cast<std::ptrdiff_t>(at),
                  sections_.begin() + static_cast<std::ptrdiff_t>(element_end(at)));
  sections_.insert(sections_.begin() + static_cast<std::ptrdiff_t>(at),
                   fresh_element(array, table));
  return {};
}

// Copies `path` in whatever form `source` writes it: a single line, a run of sections, dotted
// lines, or both of the latter. The checks come first, so a refused copy leaves this document
// unchanged.
Result<void> TomlDocument::copy_from(const TomlDocument& source, const TomlPath& path) {
  VOSH_TRY_VOID(check_parent(path));
  if (kind(path) != TomlKind::Absent) {
    return fail(VoshError::other(fmt::format("`{}` already exists", render_path(path))));
  }
  TomlKind k = source.kind(path);
  if (k == TomlKind::Absent) {
    return fail(VoshError::other(fmt::format("`{}` is absent", render_path(path))));
  }
  const TomlPath parent = parent_of(path);
  if (k == TomlKind::Value || k == TomlKind::InlineTable) {
    const Entry* found = source.find_entry(path);
    if (found == nullptr) {
      return fail(VoshError::other(fmt::format("`{}` lies inside a value", render_path(path))));
    }
    Entry e = *found;
    e.prefix.clear();
    // The source line may spell more of the path, such as a.b = 1 at the root. It is cut to the
    // last segment because add_entry expects a key relative to the parent.
    rekey(e, {path.back()});
    add_entry(parent, std::move(e));
    return {};
  }
  // The tables beneath `path`, in their order; the table's own header renders afresh.
  std::size_t at = insertion_index(parent);
  for (std::size_t i = 1; i < source.sections_.size(); ++i) {
    const auto& s = source.sections_[i];
    if (!has_prefix(s.path, path)) continue;
    Section copy = s;
    if (copy.path == path && copy.kind == Section::Kind::Table) {
      copy.fresh = true;
      copy.prefix.clear();
      copy.header.clear();
    }
    // The flag is cleared so that a copied section writes its header even if it is empty.
    copy.implicit = false;
    sections_.insert(sections_.begin() + static_cast<std::ptrdiff_t>(at++), std::move(copy));
  }
  // Dotted lines written outside those tables.
  bool first = true;
  for (const auto& s : source.sections_) {
    // These sections were copied whole above, lines included, so taking their entries again would
    // duplicate them.
    if (has_prefix(s.path, path)) continue;
    for (const auto& e : s.entries) {
      TomlPath a = join(s.path, e.key);
      if (a.size() <= path.size() || !has_prefix(a, path)) continue;
      Entry line = e;
      if (first) line.prefix.clear();
      first = false;
      // Drops the parent's segments: the line a.b.c = 1 copied for a.b becomes b.c, and add_entry
      // puts back whatever prefix its new place needs.
      rekey(line, TomlPath(a.begin() + static_cast<std::ptrdiff_t>(parent.size()), a.end()));
      add_entry(parent, std::move(line));
    }
  }
  return {};
}

}  // namespace vosh_connectors
