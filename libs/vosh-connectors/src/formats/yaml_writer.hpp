#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vosh_core/error.hpp"

// A YAML value tree read with yaml-cpp and written back by our own walk:
// block style, mappings in insertion order, and every string that was quoted
// or would read back as another type written quoted, so that a read-then-write
// keeps each value and its type.
namespace vosh_connectors::yaml {

class Value {
 public:
  enum class Kind { Null, Scalar, Sequence, Mapping };
  // How a scalar came to be, which decides how it is written.
  enum class Style {
    Plain,   // read unquoted: its type comes from its text ("123" is a number)
    Quoted,  // read quoted or as a block scalar: a string, written quoted again
    String,  // made here: a string, quoted only when its plain form would not read back as it
  };
  using Entry = std::pair<Value, Value>;

  Value() = default;
  static Value null() { return Value(); }
  static Value string(std::string text);
  // A string that was quoted where it was read; it stays quoted.
  static Value quoted(std::string text);
  static Value plain(std::string text);
  static Value integer(long long n);
  static Value boolean(bool b);
  static Value sequence(std::vector<Value> items = {});
  static Value mapping(std::vector<Entry> entries = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_scalar() const { return kind_ == Kind::Scalar; }
  bool is_sequence() const { return kind_ == Kind::Sequence; }
  bool is_mapping() const { return kind_ == Kind::Mapping; }

  // An explicit tag ("!foo", or "tag:yaml.org,2002:str" for "!!str"); empty when none.
  const std::string& tag() const { return tag_; }
  bool tagged() const { return !tag_.empty(); }
  void set_tag(std::string tag) { tag_ = std::move(tag); }

  Style style() const { return style_; }
  // A scalar's text as read (escapes resolved) or as given.
  const std::string& text() const { return text_; }
  // The scalar's text when it reads as a string (tags followed); none for a
  // number, boolean, null or collection.
  std::optional<std::string_view> as_string() const;

  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }

  // The value under the string key `key` of a mapping, or null pointer.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the value of `key` in its place, or appends the key last.
  void set(std::string_view key, Value value);

 private:
  Kind kind_ = Kind::Null;
  Style style_ = Style::Plain;
  std::string text_;
  std::string tag_;
  std::vector<Value> items_;
  std::vector<Entry> entries_;
};

// Parses one YAML document. A text without a document reads as null. Fails
// (Other, the reason as text) on a syntax error, a second document, a
// duplicate mapping key, a key that is not a scalar, an alias into its own
// node, aliases that copy more than 100000 nodes, and what render could not
// write back: text that is not valid UTF-8 or a tag no written form carries.
vosh_core::Result<Value> parse(std::string_view text);

// Renders in block style, ending with "\n"; a key too long to stand before
// its ":" is written as "? key". Fails (Other) on text that is not valid
// UTF-8, which YAML cannot carry, and on a tag without a written form.
vosh_core::Result<std::string> render(const Value& value);

// A string as one scalar: plain when that reads back as the same string,
// otherwise double-quoted.
std::string string_scalar(std::string_view text);

// The body of a double-quoted scalar for `text` (no surrounding quotes).
std::string escape_double_quoted(std::string_view text);

}  // namespace vosh_connectors::yaml
