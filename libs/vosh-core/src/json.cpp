/*
 * Reads JSON with positions in its errors, and writes it. All parsing goes through run_sax, which
 * drives the nlohmann parser over a byte-counting iterator: parse_json and parse_ordered_json
 * build a library value, while JsonDocument::parse builds a JsonNode tree that remembers byte
 * offsets. read_json_record then fills a record from that tree, using the read_json_value
 * overloads for the values, and errors turn an offset into line and column through the table of
 * line starts. The writing half appends to a caller's string, mostly through JsonObjectWriter,
 * where only paths can fail.
 */
#include "vosh_core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

namespace vosh_core {

namespace {

// An input iterator over the text that records how many bytes the parser has
// taken, so that events and errors can be given a position.
class CountingIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIter() = default;
  // Copies made by the parser advance the same counter through this pointer. The end iterator is
  // only compared, so it gets nullptr.
  CountingIter(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  CountingIter& operator++() {
    ++p_;
    if (consumed_ != nullptr) ++*consumed_;
    return *this;
  }
  CountingIter operator++(int) {
    CountingIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIter& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// Entry i is the offset at which line i + 1 begins; "a\nb" gives {0, 2}. The leading 0 is there
// even for empty text, and position_text relies on it when it steps back one entry.
std::vector<std::size_t> line_starts_of(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

std::string position_text(const std::vector<std::size_t>& starts, std::size_t offset) {
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  const auto line = static_cast<std::size_t>(it - starts.begin());
  const std::size_t column = offset - *(it - 1);
  return fmt::format(" at line {} column {}", line, column);
}

// nlohmann reports "[json.exception.parse_error.101] parse error at line 1,
// column 2: <what>"; we keep "<what> at line 1 column 2".
std::string normalise_message(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  constexpr std::string_view lead = "parse error at line ";
  if (what.starts_with(lead)) {
    std::string_view rest = what.substr(lead.size());
    const auto comma = rest.find(", column ");
    const auto colon = rest.find(": ");
    // With the comma before the colon, the length colon - comma - 9 cannot wrap below zero; 9 is
    // the length of ", column ". Only the first ": " splits the text, so later colons stay in the
    // message.
    if (comma != std::string_view::npos && colon != std::string_view::npos && comma < colon) {
      const auto line = rest.substr(0, comma);
      const auto column = rest.substr(comma + 9, colon - comma - 9);
      return fmt::format("{} at line {} column {}", rest.substr(colon + 2), line, column);
    }
  }
  if (what.starts_with("parse error: ")) what.remove_prefix(13);
  return std::string(what);
}

// Shared error handling of both SAX handlers.
struct SaxErrors {
  const std::size_t* consumed = nullptr;
  const std::vector<std::size_t>* line_starts = nullptr;
  std::optional<std::string> error;

  // depth is the number of containers already open, checked before the new one is pushed. So
  // JSON_MAX_DEPTH containers may be open at once and the next one is refused; the handler then
  // returns false, which stops the parser.
  bool too_deep(std::size_t depth) {
    if (depth < JSON_MAX_DEPTH) return false;
    error = "recursion limit exceeded" + position_text(*line_starts, *consumed);
    return true;
  }

  // The result is false in every case, which ends the parse. The text waits in error until run_sax
  // picks it up.
  bool parse_error(const std::exception& ex) {
    std::string text = normalise_message(ex.what());
    // Errors without their own position (number overflow) get ours.
    if (text.find(" at line ") == std::string::npos) {
      text += position_text(*line_starts, *consumed);
    }
    error = std::move(text);
    return false;
  }
};

// Builds a library value from parser events. stack_ holds the open containers, innermost last, and
// slot_for puts a new value into the innermost one, or into root_ if none is open. The pointers
// stay valid because a container grows only while it is innermost: that may move its finished
// children, but not the containers on the stack.
template <class Json>
class DomBuilder {
 public:
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit DomBuilder(SaxErrors& errors) : errors_(errors) {}

  bool null() { return place(nullptr); }
  bool boolean(bool v) { return place(v); }
  bool number_integer(number_integer_t v) { return place(v); }
  bool number_unsigned(number_unsigned_t v) { return place(v); }
  bool number_float(number_float_t v, const string_t&) { return place(v); }
  bool string(string_t& v) { return place(std::move(v)); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (errors_.too_deep(stack_.size())) return false;
    // The container is stored under key_ before its own members arrive, so an inner key may
    // overwrite key_ without harm.
    Json* slot = slot_for(Json::object());
    stack_.push_back(slot);
    return true;
  }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (errors_.too_deep(stack_.size())) return false;
    Json* slot = slot_for(Json::array());
    stack_.push_back(slot);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    return errors_.parse_error(ex);
  }

  // Moves the value out, so it is to be called once, after a successful parse.
  Json take() { return std::move(root_); }

 private:
  template <class V>
  bool place(V&& v) {
    slot_for(Json(std::forward<V>(v)));
    return true;
  }

  Json* slot_for(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json* top = stack_.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    // A repeated member name keeps its last value.
    Json& member = (*top)[key_];
    // The assignment covers both cases: a new name was just created as null, and a repeated one is
    // replaced. In an ordered object the repeated name keeps its first place.
    member = std::move(v);
    return &member;
  }

  SaxErrors& errors_;
  Json root_;
  std::vector<Json*> stack_;
  string_t key_;
};

// Builds the JsonNode tree. Unlike DomBuilder it keeps repeated members: an object's keys,
// key_offsets and items run in parallel, with key() adding to the first two and the value that
// follows adding to items. This lets read_json_record detect a duplicate and say where it is.
class TreeBuilder {
 public:
  using string_t = nlohmann::json::string_t;

  TreeBuilder(SaxErrors& errors, const std::size_t* consumed, std::string_view text)
      : errors_(errors), consumed_(consumed), text_(text) {}

  bool null() {
    scalar(JsonNode::Type::Null);
    return true;
  }
  bool boolean(bool v) {
    scalar(JsonNode::Type::Bool).boolean = v;
    return true;
  }
  bool number_integer(std::int64_t v) {
    number(JsonNode::Type::Integer).integer = v;
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    number(JsonNode::Type::Unsigned).uinteger = v;
    return true;
  }
  bool number_float(double v, const string_t&) {
    number(JsonNode::Type::Float).number = v;
    return true;
  }
  bool string(string_t& v) {
    scalar(JsonNode::Type::String).string = std::move(v);
    return true;
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JsonNode::Type::Object); }
  bool key(string_t& k) {
    JsonNode* top = stack_.back();
    top->keys.push_back(std::move(k));
    // The counter stands just past the name's closing quote, so errors about a member point at
    // that quote.
    top->key_offsets.push_back(*consumed_);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JsonNode::Type::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    return errors_.parse_error(ex);
  }

  JsonNode take() { return std::move(root_); }

 private:
  JsonNode& slot() {
    if (stack_.empty()) return root_;
    // Only ancestors are held by pointer; growing the innermost vector
    // moves siblings, never an ancestor.
    stack_.back()->items.emplace_back();
    return stack_.back()->items.back();
  }
  JsonNode& scalar(JsonNode::Type type) {
    JsonNode& n = slot();
    n.type = type;
    // For a string or literal this is just past its last byte, for a container just past the
    // opening bracket. A container's end is recorded separately in close().
    n.offset = *consumed_;
    return n;
  }
  // The lexer has read one byte past a number unless the number ends the
  // text; positions point at the number's last byte.
  JsonNode& number(JsonNode::Type type) {
    JsonNode& n = scalar(type);
    // In "[12]" three bytes have been read when 12 is reported; the third is ']', which cannot
    // belong to a number, so the offset drops to 2. For "12" alone the last byte read is '2' and
    // the offset stays 2.
    if (n.offset > 0 && n.offset <= text_.size() &&
        std::string_view("0123456789.eE+-").find(text_[n.offset - 1]) == std::string_view::npos) {
      --n.offset;
    }
    return n;
  }
  bool open(JsonNode::Type type) {
    if (errors_.too_deep(stack_.size())) return false;
    JsonNode& n = scalar(type);
    stack_.push_back(&n);
    return true;
  }
  bool close() {
    stack_.back()->end_offset = *consumed_;
    stack_.pop_back();
    return true;
  }

  SaxErrors& errors_;
  const std::size_t* consumed_;
  std::string_view text_;
  JsonNode root_;
  std::vector<JsonNode*> stack_;
};

// Returns the error text, or nullopt on success. consumed must be the counter that errors points
// to and must start at 0, and the line starts must come from this same text, or the reported
// positions are wrong.
template <class Handler>
std::optional<std::string> run_sax(std::string_view text, Handler& handler, SaxErrors& errors,
                                   std::size_t& consumed) {
  // The library's lexer takes a NUL byte for the end of input and would accept
  // "{}\0junk", so a rewrite would silently drop the rest. No valid JSON text
  // holds a raw NUL (control characters in strings must be escaped).
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    // nul is an index while position_text takes a count of bytes read, hence the + 1: in "{}"
    // followed by NUL, index 2 becomes column 3.
    return "invalid character NUL" + position_text(*errors.line_starts, nul + 1);
  }
  try {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const bool ok = nlohmann::json::sax_parse(CountingIter(begin, &consumed),
                                              CountingIter(end, nullptr), &handler);
    // A handler that stops the parse normally leaves its reason in errors. The general text covers
    // one that returns false without a reason, as binary() does.
    if (!ok) return errors.error.value_or("invalid JSON");
    return std::nullopt;
  } catch (const std::exception& e) {
    // An exception thrown during the parse, such as a failed allocation in a handler, becomes an
    // ordinary error text here.
    return json_error_text(e);
  }
}

template <class Json>
Result<Json> parse_dom(std::string_view text) {
  std::size_t consumed = 0;
  const auto starts = line_starts_of(text);
  SaxErrors errors{&consumed, &starts, std::nullopt};
  DomBuilder<Json> builder(errors);
  if (auto err = run_sax(text, builder, errors, consumed)) return fail(VoshError::json(*err));
  return builder.take();
}

std::string found_text(const JsonNode& n) {
  using T = JsonNode::Type;
  switch (n.type) {
    case T::Null:
      return "null";
    case T::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case T::Integer:
      return fmt::format("integer `{}`", n.integer);
    case T::Unsigned:
      return fmt::format("integer `{}`", n.uinteger);
    case T::Float:
      return fmt::format("floating point `{}`", format_json_f64(n.number));
    case T::String: {
      std::string s = "string ";
      append_json_string(s, n.string);
      return s;
    }
    case T::Array:
      return "sequence";
    case T::Object:
      return "map";
  }
  return "value";
}

// The parser reports a number without a minus sign as Unsigned and one with it as Integer. For a
// u16, 70000 is an invalid value because it exceeds 65535, and so is -1; 1.0 is a Float and gives
// an invalid type, even though it is whole.
template <class U>
JsonResult<void> read_unsigned(const JsonDocument& doc, const JsonNode& n, U& out,
                               std::string_view name) {
  if (n.type == JsonNode::Type::Unsigned) {
    if (n.uinteger > std::numeric_limits<U>::max())
      return std::unexpected(doc.invalid_value(n, name));
    out = static_cast<U>(n.uinteger);
    return {};
  }
  if (n.type == JsonNode::Type::Integer) return std::unexpected(doc.invalid_value(n, name));
  return std::unexpected(doc.invalid_type(n, name));
}

constexpr std::string_view kTimeExpected = "an RFC 3339 formatted date and time string";

}  // namespace

// ---------------------------------------------------------------------------

Result<nlohmann::json> parse_json(std::string_view text) {
  return parse_dom<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text) {
  return parse_dom<nlohmann::ordered_json>(text);
}

std::string json_error_text(const std::exception& e) {
  return normalise_message(e.what());
}

// Integers beyond 2^53 may be rounded. A node that is not a number just yields its number member,
// so callers check is_number() first.
double JsonNode::as_f64() const {
  switch (type) {
    case Type::Integer:
      return static_cast<double>(integer);
    case Type::Unsigned:
      return static_cast<double>(uinteger);
    default:
      return number;
  }
}

JsonResult<JsonDocument> JsonDocument::parse(std::string_view text) {
  JsonDocument doc;
  // The line starts have to be ready before the parse, since errors raised during it already look
  // up positions. They stay in the document for the errors found later, while records are read.
  doc.line_starts_ = line_starts_of(text);
  std::size_t consumed = 0;
  SaxErrors errors{&consumed, &doc.line_starts_, std::nullopt};
  TreeBuilder builder(errors, &consumed, text);
  if (auto err = run_sax(text, builder, errors, consumed)) {
    return std::unexpected(JsonReadError{JsonFault::Syntax, *err});
  }
  doc.root_ = builder.take();
  return doc;
}

std::string JsonDocument::position(std::size_t offset) const {
  return position_text(line_starts_, offset);
}

// The Data fault is for well-formed JSON that does not fit the record. syntax_error builds the
// same text with the Syntax fault.
JsonReadError JsonDocument::data_error(std::string_view message, std::size_t offset) const {
  return JsonReadError{JsonFault::Data, std::string(message) + position(offset)};
}

JsonReadError JsonDocument::syntax_error(std::string_view message, std::size_t offset) const {
  return JsonReadError{JsonFault::Syntax, std::string(message) + position(offset)};
}

JsonReadError JsonDocument::invalid_type(const JsonNode& found, std::string_view expected) const {
  return data_error(fmt::format("invalid type: {}, expected {}", found_text(found), expected),
                    found.offset);
}

JsonReadError JsonDocument::invalid_value(const JsonNode& found, std::string_view expected) const {
  return data_error(fmt::format("invalid value: {}, expected {}", found_text(found), expected),
                    found.offset);
}

// Fills fields from an object by name or, where forms allows it, from an array by position. Each
// field is written as soon as it is read, so after an error the record may be partly filled and
// should be discarded.
JsonResult<void> read_json_record(const JsonDocument& doc, const JsonNode& node,
                                  std::string_view record, std::span<const JsonField> fields,
                                  JsonRecordForms forms) {
  const std::string expecting = fmt::format("struct {}", record);
  if (node.type == JsonNode::Type::Array && forms == JsonRecordForms::ObjectOrArray) {
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      if (i >= fields.size()) {
        // Where the closing bracket should have been.
        return std::unexpected(doc.syntax_error("trailing characters", node.items[i].offset));
      }
      VOSH_TRY_VOID(fields[i].read(doc, node.items[i]));
    }
    // A short array passes only if the fields left over are Defaulted; Optional is enough for
    // objects but not here. Two elements for three fields, the last one Optional, fail with
    // "invalid length 2, expected struct X with 3 elements", placed at the closing bracket.
    for (std::size_t i = node.items.size(); i < fields.size(); ++i) {
      if (fields[i].presence != JsonPresence::Defaulted) {
        return std::unexpected(doc.data_error(
            fmt::format("invalid length {}, expected {} with {} element{}", node.items.size(),
                        expecting, fields.size(), fields.size() == 1 ? "" : "s"),
            node.end_offset));
      }
    }
    return {};
  }
  if (node.type != JsonNode::Type::Object)
    return std::unexpected(doc.invalid_type(node, expecting));

  std::vector<bool> seen(fields.size(), false);
  for (std::size_t m = 0; m < node.keys.size(); ++m) {
    const auto it = std::find_if(fields.begin(), fields.end(),
                                 [&](const JsonField& f) { return f.name == node.keys[m]; });
    // Unknown names are skipped without looking at their values, and repeating one is no error.
    if (it == fields.end()) continue;
    const auto idx = static_cast<std::size_t>(it - fields.begin());
    if (seen[idx]) {
      return std::unexpected(
          doc.data_error(fmt::format("duplicate field `{}`", it->name), node.key_offsets[m]));
    }
    seen[idx] = true;
    VOSH_TRY_VOID(it->read(doc, node.items[m]));
  }
  // Runs after the members, so a bad value is reported ahead of a missing one. The first missing
  // Required field in list order is named, at the closing brace; other absent fields keep the
  // value they had.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].presence == JsonPresence::Required) {
      return std::unexpected(
          doc.data_error(fmt::format("missing field `{}`", fields[i].name), node.end_offset));
    }
  }
  return {};
}

JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, std::string& out) {
  if (n.type != JsonNode::Type::String) return std::unexpected(doc.invalid_type(n, "a string"));
  out = n.string;
  return {};
}

JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n,
                                 std::optional<std::string>& out) {
  if (n.type == JsonNode::Type::Null) {
    out.reset();
    return {};
  }
  // Reading into a separate string leaves out unchanged when the node is neither null nor a
  // string.
  std::string s;
  VOSH_TRY_VOID(read_json_value(doc, n, s));
  out = std::move(s);
  return {};
}

JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, bool& out) {
  if (n.type != JsonNode::Type::Bool) return std::unexpected(doc.invalid_type(n, "a boolean"));
  out = n.boolean;
  return {};
}

JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, double& out) {
  // Whole numbers are accepted too, so 3 reads as 3.0.
  if (!n.is_number()) return std::unexpected(doc.invalid_type(n, "f64"));
  out = n.as_f64();
  return {};
}

JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n,
                                 std::optional<double>& out) {
  if (n.type == JsonNode::Type::Null) {
    out.reset();
    return {};
  }
  double v = 0;
  VOSH_TRY_VOID(read_json_value(doc, n, v));
  out = v;
  return {};
}

JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, std::uint16_t& out) {
  return read_unsigned(doc, n, out, "u16");
}

JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, std::uint32_t& out) {
  return read_unsigned(doc, n, out, "u32");
}

JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, std::uint64_t& out) {
  return read_unsigned(doc, n, out, "u64");
}

JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n,
                                 std::vector<std::string>& out) {
  if (n.type != JsonNode::Type::Array) return std::unexpected(doc.invalid_type(n, "a sequence"));
  // A local list is filled first, so out changes only if every element is a string. null is
  // refused, not taken as an empty list.
  std::vector<std::string> items;
  items.reserve(n.items.size());
  for (const auto& item : n.items) {
    VOSH_TRY_VOID(read_json_value(doc, item, items.emplace_back()));
  }
  out = std::move(items);
  return {};
}

JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, UtcTime& out) {
  if (n.type != JsonNode::Type::String) return std::unexpected(doc.invalid_type(n, kTimeExpected));
  auto t = parse_rfc3339(n.string);
  if (!t) {
    // A Json error supplies its bare text, to which data_error adds the position in this document;
    // other kinds go through display().
    const auto* json = t.error().get<VoshError::Json>();
    return std::unexpected(
        doc.data_error(json != nullptr ? json->text : t.error().display(), n.offset));
  }
  out = *t;
  return {};
}

JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n,
                                 std::optional<UtcTime>& out) {
  if (n.type == JsonNode::Type::Null) {
    out.reset();
    return {};
  }
  UtcTime t{};
  VOSH_TRY_VOID(read_json_value(doc, n, t));
  out = t;
  return {};
}

JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n,
                                 std::filesystem::path& out) {
  if (n.type != JsonNode::Type::String) return std::unexpected(doc.invalid_type(n, "path string"));
  out = std::filesystem::path(n.string);
  return {};
}

// ---------------------------------------------------------------------------

void append_json_string(std::string& out, std::string_view s) {
  // Declared outside the if because s may become a view of it, and the loop still reads s
  // afterwards.
  std::string repaired;
  if (!is_valid_utf8(s)) {
    repaired = utf8_lossy(s);
    s = repaired;
  }
  out += '"';
  for (const char ch : s) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would pass the c <
    // 0x20 test below. As unsigned values they are 0x80 or more and are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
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
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string format_json_f64(double v) {
  // JSON has no NaN or infinity. Read back, the null gives an empty optional, but a plain double
  // refuses it.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // which fits well within 64 bytes.
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // Keep the value visibly a floating-point number, as the JSON library does.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void append_json_f64(std::string& out, double v) {
  out += format_json_f64(v);
}

void append_json_time(std::string& out, UtcTime t) {
  out += '"';
  out += format_rfc3339(t);
  out += '"';
}

Result<std::string> path_to_json_text(const std::filesystem::path& p) {
  // append_json_string repairs bad UTF-8, but a path is refused instead, because a repaired path
  // would name a different file.
  if (!is_valid_utf8(p.native())) {
    return fail(VoshError::json("path contains invalid UTF-8 characters"));
  }
  return p.native();
}

Result<void> append_json_path(std::string& out, const std::filesystem::path& p) {
  // The conversion comes first, so a refused path leaves out untouched.
  VOSH_TRY(text, path_to_json_text(p));
  append_json_string(out, text);
  return {};
}

// Places the comma before every member but the first. The returned string ends in a colon, so
// exactly one value must be appended to it before the next key() call.
std::string& JsonObjectWriter::key(std::string_view name) {
  if (!first_) out_ += ',';
  first_ = false;
  append_json_string(out_, name);
  out_ += ':';
  return out_;
}

JsonObjectWriter& JsonObjectWriter::str(std::string_view name, std::string_view v) {
  append_json_string(key(name), v);
  return *this;
}

// An empty optional gives the name with null, not an absent member; the other opt_ methods do the
// same.
JsonObjectWriter& JsonObjectWriter::opt_str(std::string_view name,
                                            const std::optional<std::string>& v) {
  return v ? str(name, *v) : null(name);
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view name, bool v) {
  key(name) += v ? "true" : "false";
  return *this;
}

JsonObjectWriter& JsonObjectWriter::opt_boolean(std::string_view name, std::optional<bool> v) {
  return v ? boolean(name, *v) : null(name);
}

JsonObjectWriter& JsonObjectWriter::f64(std::string_view name, double v) {
  append_json_f64(key(name), v);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::opt_f64(std::string_view name, std::optional<double> v) {
  return v ? f64(name, *v) : null(name);
}

JsonObjectWriter& JsonObjectWriter::u64(std::string_view name, std::uint64_t v) {
  key(name) += std::to_string(v);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::opt_u64(std::string_view name, std::optional<std::uint64_t> v) {
  return v ? u64(name, *v) : null(name);
}

JsonObjectWriter& JsonObjectWriter::time(std::string_view name, UtcTime v) {
  append_json_time(key(name), v);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::opt_time(std::string_view name,
                                             const std::optional<UtcTime>& v) {
  return v ? time(name, *v) : null(name);
}

JsonObjectWriter& JsonObjectWriter::str_list(std::string_view name,
                                             const std::vector<std::string>& v) {
  // No Result is needed, since append_json_string repairs bad text and does not fail. An empty
  // list gives [].
  std::string& out = key(name);
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, v[i]);
  }
  out += ']';
  return *this;
}

JsonObjectWriter& JsonObjectWriter::null(std::string_view name) {
  key(name) += "null";
  return *this;
}

Result<void> JsonObjectWriter::path(std::string_view name, const std::filesystem::path& v) {
  // Converting before key() means that a refused path leaves no name or comma behind and first_
  // unchanged. Members written earlier remain, so the caller has to remove them, as the
  // ConnectBatchResult writer does through guarded.
  VOSH_TRY(text, path_to_json_text(v));
  append_json_string(key(name), text);
  return {};
}

}  // namespace vosh_core
