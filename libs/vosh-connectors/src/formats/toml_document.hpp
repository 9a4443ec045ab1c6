#pragma once

// A TOML document that renders back byte for byte what it parsed, except for
// the items an edit touched. Validity is decided by toml++ at parse time; the
// editor itself only ever sees valid documents.
//
// Paths name tables and keys from the root, one unescaped key per element:
// {"model_providers", "vosh"}. Plain paths do not descend into arrays of
// tables; their elements are reached through the element functions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vosh_core/error.hpp"

namespace vosh_connectors {

using TomlPath = std::vector<std::string>;

enum class TomlKind {
  Absent,
  HeaderTable,    // has its own "[a.b]" header line
  ImplicitTable,  // exists only because a deeper header names it
  DottedTable,    // defined by dotted keys ("a.b = 1")
  InlineTable,    // a value "{ ... }"
  ArrayOfTables,  // "[[a]]" elements
  Value,          // any other value (string, integer, array, ...)
};

// Header, implicit and dotted tables are tables; an inline table is a value.
inline bool is_table(TomlKind k) {
  return k == TomlKind::HeaderTable || k == TomlKind::ImplicitTable || k == TomlKind::DottedTable;
}

// A value the editor writes: a basic string or a decimal integer.
using TomlValue = std::variant<std::string, std::int64_t>;

// A fresh table for array-of-tables elements; keys render in this order.
struct TomlTable {
  std::vector<std::pair<std::string, TomlValue>> entries;
};

class TomlDocument {
 public:
  // An empty document (what a fresh canonical rendering starts from).
  TomlDocument();

  // Parses `text`; invalid TOML is ConfigParse{path, the parser's message}.
  static vosh_core::Result<TomlDocument> parse(std::string_view text,
                                               const std::filesystem::path& path);

  std::string render() const;

  // ---- lookups ----
  TomlKind kind(const TomlPath& path) const;
  // String values after unescaping; nullopt when absent or not a string.
  std::optional<std::string> get_string(const TomlPath& path) const;
  // Integers in any TOML form (hex, octal, binary, underscores).
  std::optional<std::int64_t> get_integer(const TomlPath& path) const;
  // Direct child keys of a table (header, implicit, dotted or inline), in
  // document order; empty for anything else.
  std::vector<std::string> keys(const TomlPath& table) const;

  // ---- edits ----
  // Inserts an empty table as the last entry of its parent, which must be a
  // table (or the root). New tables render after the existing tables that
  // precede them in the document tree. Fails when `path` already exists.
  vosh_core::Result<void> insert_table(const TomlPath& path);
  // An implicit table without key-value pairs of its own renders no header
  // (and none of the comment and blank lines above that header).
  void mark_implicit(const TomlPath& path);
  // Sets `key` in `table` (a table or the root). An existing value keeps its
  // place and the text before "="; an existing sub-table under the key is
  // removed first. A new key follows the table's last key.
  vosh_core::Result<void> set_value(const TomlPath& table, std::string_view key,
                                    const TomlValue& value);
  // Removes whatever stands at `path` (with its leading comment lines).
  // Returns whether anything was removed.
  bool remove(const TomlPath& path);

  // ---- arrays of tables ----
  // Declares an empty array of tables (renders nothing until it has elements).
  vosh_core::Result<void> insert_array_of_tables(const TomlPath& path);
  std::size_t element_count(const TomlPath& array) const;
  std::optional<std::string> element_string(const TomlPath& array, std::size_t index,
                                            std::string_view key) const;
  // A new element renders after the array's last element, or after the
  // existing tables when the array has none.
  vosh_core::Result<void> append_element(const TomlPath& array, const TomlTable& table);
  // Replaces element `index` whole (its keys, sub-tables and comments) in place.
  vosh_core::Result<void> replace_element(const TomlPath& array, std::size_t index,
                                          const TomlTable& table);

  // ---- copying ----
  // Copies the entry at `path` of `source` (any kind) to the same path here.
  // Its key lines stay as found; the comment and blank lines above a copied
  // table's header are dropped, and the header renders afresh. The parent
  // must be a table here and `path` must be absent.
  vosh_core::Result<void> copy_from(const TomlDocument& source, const TomlPath& path);

  // One key-value line (or lines, for multi-line values) of a section.
  struct Entry {
    std::string prefix;  // comment and blank lines above it, and its indentation
    TomlPath key;        // relative to the section's table
    std::string raw;     // from the key to the end of its line, terminator included
    std::size_t key_len = 0;
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
  };
  struct Section {
    enum class Kind { Root, Table, Element } kind = Kind::Root;
    TomlPath path;
    std::string prefix;  // comment and blank lines above the header, its indentation
    std::string header;  // the header line as written; unused when fresh
    bool fresh = false;  // created here: the header renders in the default form
    bool implicit = false;
    std::vector<Entry> entries;
  };

 private:
  bool under_array(const TomlPath& path) const;
  std::size_t insertion_index(const TomlPath& parent) const;
  const Entry* find_entry(const TomlPath& path) const;
  std::vector<std::size_t> elements(const TomlPath& array) const;
  std::size_t element_end(std::size_t index) const;
  vosh_core::Result<void> check_parent(const TomlPath& path) const;
  void add_entry(const TomlPath& table, Entry entry);

  std::string bom_;
  std::vector<Section> sections_;  // [0] is the root
  std::string trailer_;            // comment and blank lines after the last item
  std::vector<TomlPath> empty_arrays_;
};

}  // namespace vosh_connectors
