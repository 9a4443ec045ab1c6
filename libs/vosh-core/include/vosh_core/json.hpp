#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "vosh_core/error.hpp"
#include "vosh_core/time.hpp"

namespace vosh_core {

// Deepest nesting of arrays and objects any JSON reader accepts; a deeper
// input is a parse error, never a stack overflow.
inline constexpr std::size_t JSON_MAX_DEPTH = 128;

// Every JSON text in the system is parsed through one of these. Errors are
// Json values whose text ends with " at line L column C".
Result<nlohmann::json> parse_json(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text);

// The message of a caught nlohmann exception without its "[json.exception...] "
// prefix, with a parse position moved to the end (" at line L column C").
std::string json_error_text(const std::exception& e);

// ---------------------------------------------------------------------------
// Typed record reading.

// Malformed JSON (syntax, end of input, nesting) against well-formed JSON
// that does not fit the record (missing, duplicate or mistyped members).
enum class JsonFault { Syntax, Data };

struct JsonReadError {
  JsonFault fault = JsonFault::Syntax;
  std::string text;

  VoshError to_error() const { return VoshError::json(text); }
};

template <class T>
using JsonResult = std::expected<T, JsonReadError>;

// A parsed value that keeps what a typed reader needs and a DOM loses:
// members in input order, duplicates included, and positions.
struct JsonNode {
  enum class Type { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Integer (negative numbers)
  std::uint64_t uinteger = 0;  // Unsigned
  double number = 0;           // Float
  std::string string;
  std::vector<JsonNode> items;           // array elements, or object member values
  std::vector<std::string> keys;         // object member names, parallel to items
  std::vector<std::size_t> key_offsets;  // bytes read after each member name
  std::size_t offset = 0;                // bytes read after a scalar, or after an opening bracket
  std::size_t end_offset = 0;            // bytes read after a closing bracket

  bool is_number() const {
    return type == Type::Integer || type == Type::Unsigned || type == Type::Float;
  }
  double as_f64() const;
};

class JsonDocument {
 public:
  static JsonResult<JsonDocument> parse(std::string_view text);

  const JsonNode& root() const { return root_; }

  // " at line L column C" for a count of bytes read.
  std::string position(std::size_t offset) const;
  JsonReadError data_error(std::string_view message, std::size_t offset) const;
  JsonReadError syntax_error(std::string_view message, std::size_t offset) const;
  // "invalid type: <what was found>, expected <expected>".
  JsonReadError invalid_type(const JsonNode& found, std::string_view expected) const;
  // "invalid value: <what was found>, expected <expected>".
  JsonReadError invalid_value(const JsonNode& found, std::string_view expected) const;

 private:
  JsonNode root_;
  std::vector<std::size_t> line_starts_;
};

// How a member may be left out. Required: never. Optional: the object form
// may leave it out (it reads as absent), the array form still needs its
// element. Defaulted: both forms may leave it out.
enum class JsonPresence { Required, Optional, Defaulted };

struct JsonField {
  std::string_view name;
  JsonPresence presence = JsonPresence::Required;
  std::function<JsonResult<void>(const JsonDocument&, const JsonNode&)> read;
};

// Whether a record may also be given as an array of its values.
enum class JsonRecordForms { ObjectOrArray, ObjectOnly };

// Reads a record in object form (members by name, unknown ones skipped,
// duplicates refused) or, unless ObjectOnly, array form (values in field
// order). `record` is the type's name as errors show it: "struct <record>".
JsonResult<void> read_json_record(const JsonDocument& doc, const JsonNode& node,
                                  std::string_view record, std::span<const JsonField> fields,
                                  JsonRecordForms forms = JsonRecordForms::ObjectOrArray);

// Value readers; the expected texts follow the usual typed-reader wording
// ("a string", "a boolean", "f64", "u32", "a sequence", ...).
JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, std::string& out);
JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n,
                                 std::optional<std::string>& out);
JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, bool& out);
JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, double& out);
JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n,
                                 std::optional<double>& out);
JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, std::uint16_t& out);
JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, std::uint32_t& out);
JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, std::uint64_t& out);
JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n,
                                 std::vector<std::string>& out);
JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n, UtcTime& out);
JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n,
                                 std::optional<UtcTime>& out);
JsonResult<void> read_json_value(const JsonDocument& doc, const JsonNode& n,
                                 std::filesystem::path& out);

// A field that reads straight into `target` with the matching value reader.
template <class T>
JsonField json_field(std::string_view name, T& target,
                     JsonPresence presence = JsonPresence::Required) {
  return JsonField{name, presence, [&target](const JsonDocument& doc, const JsonNode& n) {
                     return read_json_value(doc, n, target);
                   }};
}

// ---------------------------------------------------------------------------
// Compact writing in field order.

// A JSON string: quotation mark, backslash and control characters escaped,
// everything else as UTF-8; invalid UTF-8 sequences become U+FFFD.
void append_json_string(std::string& out, std::string_view s);
// Shortest text that reads back to the same double ("5.0", "0.1", "1e+20");
// "null" when not finite.
std::string format_json_f64(double v);
void append_json_f64(std::string& out, double v);
// RFC 3339 UTC text with 0, 3, 6 or 9 fraction digits, quoted.
void append_json_time(std::string& out, UtcTime t);
// Fails (Json "path contains invalid UTF-8 characters") and writes nothing
// for a path that is not valid UTF-8.
Result<void> append_json_path(std::string& out, const std::filesystem::path& p);
Result<std::string> path_to_json_text(const std::filesystem::path& p);

// Writes one object's members in call order: "{" on construction, "," and
// the quoted name per member, "}" on finish().
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

  // Writes the member name; the caller appends the value to the returned buffer.
  std::string& key(std::string_view name);

  JsonObjectWriter& str(std::string_view name, std::string_view v);
  JsonObjectWriter& opt_str(std::string_view name, const std::optional<std::string>& v);
  JsonObjectWriter& boolean(std::string_view name, bool v);
  JsonObjectWriter& opt_boolean(std::string_view name, std::optional<bool> v);
  JsonObjectWriter& f64(std::string_view name, double v);
  JsonObjectWriter& opt_f64(std::string_view name, std::optional<double> v);
  JsonObjectWriter& u64(std::string_view name, std::uint64_t v);
  JsonObjectWriter& opt_u64(std::string_view name, std::optional<std::uint64_t> v);
  JsonObjectWriter& time(std::string_view name, UtcTime v);
  JsonObjectWriter& opt_time(std::string_view name, const std::optional<UtcTime>& v);
  JsonObjectWriter& str_list(std::string_view name, const std::vector<std::string>& v);
  JsonObjectWriter& null(std::string_view name);
  Result<void> path(std::string_view name, const std::filesystem::path& v);

  void finish() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace vosh_core
