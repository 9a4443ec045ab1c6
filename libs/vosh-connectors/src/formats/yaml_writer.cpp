#include "formats/yaml_writer.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace vosh_connectors::yaml {

using vosh_core::Result;
using vosh_core::VoshError;

namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
constexpr std::size_t kImplicitKeyLimit = 1000;
constexpr const char* kUnwritableTag = "a tag that cannot be written back";

// Words that YAML 1.1 or 1.2 readers take as null or boolean. Tools read their
// files with either, so a string equal to any of them is quoted.
constexpr std::string_view kReservedWords[] = {
    "~",   "null", "Null", "NULL", "true", "True", "TRUE", "false", "False", "FALSE",
    "yes", "Yes",  "YES",  "no",   "No",   "NO",   "on",   "On",    "ON",    "off",
    "Off", "OFF",  "y",    "Y",    "n",    "N",    "<<",   "="};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// True when a plain scalar of this text would be read as something other than
// a string (null, boolean, number, timestamp) by a YAML 1.1 or 1.2 reader.
// Errs towards yes: quoting a string never changes what it reads as.
bool plain_reads_as_non_string(std::string_view s) {
  for (auto w : kReservedWords) {
    if (s == w) return true;
  }
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF" || s == ".nan" || s == ".NaN" ||
      s == ".NAN") {
    return true;
  }
  bool starts_numeric = !body.empty() && (is_digit(body[0]) ||
                                          (body[0] == '.' && body.size() > 1 && is_digit(body[1])));
  if (!starts_numeric) return false;
  constexpr std::string_view kNumberish = "0123456789abcdefABCDEFxXoO_.:+-tTzZ ";
  return body.find_first_not_of(kNumberish) == std::string_view::npos;
}

// How a plain scalar reads under the YAML 1.2 core schema (what "is this a
// string" means when we look values and keys up): null, boolean, integer or
// float, else a string.
bool core_schema_non_string(std::string_view s) {
  static const std::regex kNonString(
      "~|null|Null|NULL|true|True|TRUE|false|False|FALSE"
      "|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
      "|[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  return s.empty() || std::regex_match(s.begin(), s.end(), kNonString);
}

// True when the text can stand as a plain scalar in block context and read
// back as exactly this text.
bool plain_safe(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  for (unsigned char c : s) {
    // Control characters, line breaks and anything non-ASCII go quoted, so no
    // Unicode line separator or byte-order mark can change the reading.
    if (c < 0x20 || c >= 0x7f) return false;
  }
  constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) {
    // "-1", "-foo" are plain; "- x", "-", "---" are not.
    if (s.front() != '-' || s.size() < 2 || s[1] == ' ' || s.starts_with("---")) return false;
  }
  if (s.starts_with("...")) return false;
  if (s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) {
    return false;
  }
  return true;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when invalid.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xe  ? 3
                    : (c >> 3) == 0x1e ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return 0;
  cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_sequence(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Bytes a tag may hold in YAML's written forms: `shorthand` those of the
// suffix of "!name" and "!!name", else those of a verbatim "!<...>".
bool tag_chars(std::string_view s, bool shorthand) {
  constexpr std::string_view kShorthand = "-#;/?:@&=+$_.~*'()";
  constexpr std::string_view kVerbatim = "-#;/?:@&=+$,_.!~*'()[]";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) continue;
    if ((shorthand ? kShorthand : kVerbatim).find(c) != std::string_view::npos) continue;
    auto hex = [&](std::size_t k) {
      return k < s.size() && std::isxdigit(static_cast<unsigned char>(s[k])) != 0;
    };
    if (c == '%' && hex(i + 1) && hex(i + 2)) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// The tag as written before its node; empty when no written form reads back
// as this tag.
std::string tag_text(const std::string& tag) {
  if (tag.starts_with(kCoreTagPrefix)) {
    std::string_view suffix = std::string_view(tag).substr(kCoreTagPrefix.size());
    if (!suffix.empty() && tag_chars(suffix, true)) return "!!" + std::string(suffix);
  } else if (tag.size() > 1 && tag[0] == '!' && tag_chars(std::string_view(tag).substr(1), true)) {
    return tag;
  }
  if (!tag.empty() && tag_chars(tag, false)) return "!<" + tag + ">";
  return {};
}

std::string scalar_text(const Value& v) {
  const std::string& t = v.text();
  switch (v.style()) {
    case Value::Style::Plain:
      // A plain scalar read from a file keeps its type by keeping its text;
      // only text that cannot stand plain (a folded multi-line scalar) is quoted.
      if (plain_safe(t)) return t;
      break;
    case Value::Style::String:
      if (plain_safe(t) && !plain_reads_as_non_string(t)) return t;
      break;
    case Value::Style::Quoted:
      break;
  }
  return "\"" + escape_double_quoted(t) + "\"";
}

// A value that fits on its key's or dash's line.
std::string inline_text(const Value& v) {
  std::string prefix = v.tagged() ? tag_text(v.tag()) + " " : "";
  switch (v.kind()) {
    case Value::Kind::Null:
      return v.tagged() ? tag_text(v.tag()) : "null";
    case Value::Kind::Scalar:
      return prefix + scalar_text(v);
    case Value::Kind::Sequence:
      return prefix + "[]";
    case Value::Kind::Mapping:
      return prefix + "{}";
  }
  return "null";
}

bool is_block(const Value& v) {
  return (v.is_sequence() && !v.items().empty()) || (v.is_mapping() && !v.entries().empty());
}

void render_block(std::string& out, const Value& v, std::size_t indent);

void render_entry_value(std::string& out, const Value& v, std::size_t indent) {
  if (is_block(v)) {
    if (v.tagged()) out += " " + tag_text(v.tag());
    out += "\n";
    render_block(out, v, indent + 2);
  } else {
    out += " " + inline_text(v) + "\n";
  }
}

// Writes a non-empty mapping or sequence, each line indented by `indent`.
void render_block(std::string& out, const Value& v, std::size_t indent) {
  const std::string pad(indent, ' ');
  if (v.is_mapping()) {
    for (const auto& [key, value] : v.entries()) {
      std::string key_text = inline_text(key);
      // Readers take at most 1024 characters as an implicit key; a longer one
      // is written as an explicit "? key" with its ":" on the next line.
      if (key_text.size() > kImplicitKeyLimit) {
        out += pad + "? " + key_text + "\n" + pad + ":";
      } else {
        out += pad + key_text + ":";
      }
      render_entry_value(out, value, indent);
    }
    return;
  }
  for (const auto& item : v.items()) {
    if (!is_block(item)) {
      out += pad + "- " + inline_text(item) + "\n";
    } else if (item.tagged()) {
      out += pad + "- " + tag_text(item.tag()) + "\n";
      render_block(out, item, indent + 2);
    } else {
      // The item's first line goes on the dash's line.
      std::string nested;
      render_block(nested, item, indent + 2);
      out += pad + "- " + nested.substr(indent + 2);
    }
  }
}

bool all_text_valid(const Value& v) {
  if (!valid_utf8(v.text()) || !valid_utf8(v.tag())) return false;
  for (const auto& item : v.items()) {
    if (!all_text_valid(item)) return false;
  }
  for (const auto& [key, value] : v.entries()) {
    if (!all_text_valid(key) || !all_text_valid(value)) return false;
  }
  return true;
}

bool all_tags_writable(const Value& v) {
  if (v.tagged() && tag_text(v.tag()).empty()) return false;
  for (const auto& item : v.items()) {
    if (!all_tags_writable(item)) return false;
  }
  for (const auto& [key, value] : v.entries()) {
    if (!all_tags_writable(key) || !all_tags_writable(value)) return false;
  }
  return true;
}

std::size_t node_count(const Value& v) {
  std::size_t n = 1;
  for (const auto& item : v.items()) n += node_count(item);
  for (const auto& [key, value] : v.entries()) n += node_count(key) + node_count(value);
  return n;
}

// Whether the node properties (a tag and an anchor, in either order) that
// open `s` hold the verbatim tag "!<?>" or "!<!>". A property ends at white
// space or a flow indicator, a verbatim tag at its '>'; white space, line
// breaks and comments may stand between properties.
bool starts_with_lost_verbatim_tag(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t i = 0;
  for (int property = 0; property < 2 && i < s.size() && (s[i] == '!' || s[i] == '&'); ++property) {
    const std::string_view rest = s.substr(i);
    if (rest.starts_with("!<?>") || rest.starts_with("!<!>")) return true;
    const std::string_view ends = rest.starts_with("!<") ? ">" : ",[]{}";
    while (i < s.size() && !space(s[i]) && ends.find(s[i]) == std::string_view::npos) ++i;
    if (i < s.size() && s[i] == '>') ++i;
    while (i < s.size() && (space(s[i]) || s[i] == '#')) {
      if (s[i] == '#') {
        while (i < s.size() && s[i] != '\n') ++i;
      } else {
        ++i;
      }
    }
  }
  return false;
}

// Builds a Value tree from yaml-cpp's parse events.
class Builder : public YAML::EventHandler {
 public:
  // `source` is the text yaml-cpp reads as UTF-8; its marks count bytes
  // from `offset` (past a byte-order mark, which it skips).
  Builder(std::string_view source, std::size_t offset) : source_(source), offset_(offset) {}

  int documents = 0;
  Value root;

  void OnDocumentStart(const YAML::Mark& mark) override {
    if (++documents > 1) {
      throw YAML::ParserException(mark, "a second document; only one document is supported");
    }
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    check_properties(mark);
    add(Value::null(), anchor, mark);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) {
      throw YAML::ParserException(mark, "alias refers to a node that contains it");
    }
    // Each alias is a copy: a few lines of nested aliases could otherwise
    // ask for billions of nodes.
    aliased_nodes_ += it->second.nodes;
    if (aliased_nodes_ > kMaxAliasedNodes) {
      throw YAML::ParserException(
          mark, fmt::format("aliases expand to more than {} nodes", kMaxAliasedNodes));
    }
    add(it->second.value, 0, mark);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& text) override {
    if (tag == "?" || tag == "!") check_properties(mark);
    Value v = Value::plain(text);
    if (is_non_specific(tag)) {
      v = Value::quoted(text);
    } else if (tag != "?") {
      v.set_tag(tag);
    }
    add(std::move(v), anchor, mark);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Value::sequence(), tag, anchor, mark);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Value::mapping(), tag, anchor, mark);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    Value value;
    YAML::anchor_t anchor;
    YAML::Mark mark;
    std::optional<Value> key;
    YAML::Mark key_mark;
    std::set<std::string> seen;
  };

  // Two keys are the same when they read as the same type and text.
  static std::string key_identity(const Value& k) {
    if (k.is_null()) return "n";
    return (k.as_string() ? "s" : "p") + k.tag() + '\0' + k.text();
  }

  // The tag "!": a scalar that is a string. yaml-cpp reads a bare "!" that
  // ends the text as "!!" with an empty suffix, which names no type either.
  static bool is_non_specific(const std::string& tag) {
    return tag == "!" || tag == kCoreTagPrefix;
  }

  // yaml-cpp hands over the verbatim tags "!<?>" and "!<!>" as the tags it
  // gives untagged nodes: "?" to a plain scalar and to collections, "!" to a
  // quoted or block scalar. Taken as such, "!<?> \"123\"" would become the
  // number 123 and the tag would be lost; no written form brings either back,
  // so they are refused. A node's mark is where its properties start.
  void check_properties(const YAML::Mark& mark) const {
    if (mark.pos < 0) return;
    const std::size_t at = offset_ + static_cast<std::size_t>(mark.pos);
    if (at < source_.size() && starts_with_lost_verbatim_tag(source_.substr(at))) {
      throw YAML::ParserException(mark, kUnwritableTag);
    }
  }

  void open(Value v, const std::string& tag, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (tag == "?" || tag == "!") check_properties(mark);
    if (tag != "?" && !is_non_specific(tag)) v.set_tag(tag);
    stack_.push_back(Frame{std::move(v), anchor, mark, std::nullopt, {}, {}});
  }

  void close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(f.value), f.anchor, f.mark);
  }

  void add(Value v, YAML::anchor_t anchor, const YAML::Mark& mark) {
    if (anchor != 0) anchors_[anchor] = Anchored{v, node_count(v)};
    if (stack_.empty()) {
      root = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_sequence()) {
      top.value.items().push_back(std::move(v));
      return;
    }
    if (!top.key) {
      if (!v.is_scalar() && !v.is_null()) {
        throw YAML::ParserException(mark, "a mapping key that is not a scalar is not supported");
      }
      if (!top.seen.insert(key_identity(v)).second) {
        throw YAML::ParserException(mark, fmt::format("duplicate key `{}`", v.text()));
      }
      top.key = std::move(v);
      top.key_mark = mark;
      return;
    }
    top.value.entries().emplace_back(std::move(*top.key), std::move(v));
    top.key.reset();
  }

  struct Anchored {
    Value value;
    std::size_t nodes;
  };
  static constexpr std::size_t kMaxAliasedNodes = 100000;

  std::string_view source_;
  std::size_t offset_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::size_t aliased_nodes_ = 0;
};

}  // namespace

Value Value::string(std::string text) {
  Value v;
  v.kind_ = Kind::Scalar;
  v.style_ = Style::String;
  v.text_ = std::move(text);
  return v;
}

Value Value::quoted(std::string text) {
  Value v = string(std::move(text));
  v.style_ = Style::Quoted;
  return v;
}

Value Value::plain(std::string text) {
  Value v = string(std::move(text));
  v.style_ = Style::Plain;
  return v;
}

Value Value::integer(long long n) {
  return plain(std::to_string(n));
}

Value Value::boolean(bool b) {
  return plain(b ? "true" : "false");
}

Value Value::sequence(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Sequence;
  v.items_ = std::move(items);
  return v;
}

Value Value::mapping(std::vector<Entry> entries) {
  Value v;
  v.kind_ = Kind::Mapping;
  v.entries_ = std::move(entries);
  return v;
}

std::optional<std::string_view> Value::as_string() const {
  if (kind_ != Kind::Scalar) return std::nullopt;
  if (tag_.starts_with(kCoreTagPrefix)) {
    if (tag_ == std::string(kCoreTagPrefix) + "str") return text_;
    return std::nullopt;
  }
  if (style_ == Style::Plain && core_schema_non_string(text_)) return std::nullopt;
  return text_;
}

const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k.as_string() == key) return &v;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

void Value::set(std::string_view key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(string(std::string(key)), std::move(value));
}

Result<Value> parse(std::string_view text) {
  // yaml-cpp takes a text as UTF-16 or UTF-32 when a NUL byte or a UTF-16
  // byte-order mark opens it. Its marks then count bytes of a text we do not
  // have, and a YAML file in UTF-8 holds no NUL byte.
  const std::string_view head = text.substr(0, 4);
  if (head.find('\0') != std::string_view::npos || head.starts_with("\xFE\xFF") ||
      head.starts_with("\xFF\xFE")) {
    return vosh_core::fail(
        VoshError::other("text starts like UTF-16 or UTF-32; only UTF-8 is read"));
  }
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    Builder builder(text, text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    while (parser.HandleNextDocument(builder)) {
    }
    // What render could not write back is refused here, so that every value
    // read can be written.
    if (!all_text_valid(builder.root)) {
      return vosh_core::fail(VoshError::other("text is not valid UTF-8"));
    }
    if (!all_tags_writable(builder.root)) return vosh_core::fail(VoshError::other(kUnwritableTag));
    return std::move(builder.root);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return vosh_core::fail(VoshError::other(e.msg));
    return vosh_core::fail(VoshError::other(
        fmt::format("{} at line {}, column {}", e.msg, e.mark.line + 1, e.mark.column + 1)));
  } catch (const std::exception& e) {
    return vosh_core::fail(VoshError::other(e.what()));
  }
}

Result<std::string> render(const Value& value) {
  if (!all_text_valid(value)) return vosh_core::fail(VoshError::other("text is not valid UTF-8"));
  if (!all_tags_writable(value)) return vosh_core::fail(VoshError::other(kUnwritableTag));
  std::string out;
  if (!is_block(value)) return inline_text(value) + "\n";
  if (value.tagged()) out += tag_text(value.tag()) + "\n";
  render_block(out, value, 0);
  return out;
}

std::string string_scalar(std::string_view text) {
  return scalar_text(Value::string(std::string(text)));
}

std::string escape_double_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_sequence(s, i, cp);
    if (len == 0) {
      // Not UTF-8: passed through; render refuses such text before it gets here.
      out += s[i++];
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\a':
        out += "\\a";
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
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1b:
        out += "\\e";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      case 0xfeff:
        out += "\\uFEFF";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

}  // namespace vosh_connectors::yaml
