// libFuzzer target for the TOML document editor: every document toml++
// accepts must render back unchanged, and edits must keep it valid TOML.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "formats/toml_document.hpp"

using vosh_connectors::is_table;
using vosh_connectors::TomlDocument;
using vosh_connectors::TomlKind;
using vosh_connectors::TomlPath;
using vosh_connectors::TomlTable;

namespace {

// Renders the edited document and parses the output again; text the parser rejects aborts the
// process, which libFuzzer records as a crash.
void check_valid(const TomlDocument& doc) {
  std::string out = doc.render();
  if (!TomlDocument::parse(out, "edited.toml")) std::abort();
}

// Applies the connectors' kinds of edit at `path` and checks the result.
void edit_at(const TomlDocument& original, const TomlPath& path) {
  // Edits go to a copy, so the removal and copy checks further down still start from the unedited
  // document.
  TomlDocument doc = original;
  TomlKind kind = doc.kind(path);
  if (is_table(kind)) {
    (void)doc.set_value(path, "fuzz_key", std::string("v"));
    TomlPath child = path;
    child.push_back("fuzz_table");
    (void)doc.insert_table(child);
    (void)doc.set_value(child, "k", std::int64_t{1});
    doc.mark_implicit(path);
    // The keys come from the original, so the list cannot shift while values are overwritten, and
    // keys added just above are not revisited unless the input already had them.
    for (const auto& key : original.keys(path)) (void)doc.set_value(path, key, std::int64_t{2});
  } else if (kind == TomlKind::ArrayOfTables) {
    TomlTable table{{{"name", std::string("vosh")}}};
    (void)doc.replace_element(path, 0, table);
    (void)doc.append_element(path, table);
  } else {
    (void)doc.set_value(TomlPath(path.begin(), path.end() - 1), path.back(), std::string("x"));
  }
  // The edit results are discarded because an edit may be refused; accepted or refused, the
  // document must still parse.
  check_valid(doc);

  TomlDocument removed = original;
  removed.remove(path);
  check_valid(removed);

  TomlDocument copy;
  TomlPath parent(path.begin(), path.end() - 1);
  bool parent_ok = true;
  // Builds the missing ancestors from the outside in: for {a, b} only {a} is needed, and for a
  // one-key path the loop does not run. The first failed insertion ends it and skips the copy
  // check.
  for (std::size_t n = 1; n <= parent.size() && parent_ok; ++n) {
    TomlPath p(parent.begin(), parent.begin() + static_cast<std::ptrdiff_t>(n));
    parent_ok = copy.kind(p) != TomlKind::Absent || copy.insert_table(p).has_value();
  }
  if (parent_ok && copy.copy_from(original, path)) check_valid(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = TomlDocument::parse(text, "fuzz.toml");
  if (!doc) return 0;
  if (doc->render() != text) std::abort();
  // Only paths of one and two keys are edited; deeper content is covered by the render comparison
  // above.
  for (const auto& key : doc->keys({})) {
    edit_at(*doc, {key});
    for (const auto& sub : doc->keys({key})) edit_at(*doc, {key, sub});
  }
  return 0;
}
