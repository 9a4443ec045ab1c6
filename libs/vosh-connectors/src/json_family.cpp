/*
 * Turns a tool's JSON settings text into an edited text and back into a connection status, with
 * every failure returned as a Result. An install runs through install_file, which calls the
 * connector's `rewrite`; json_rewrite builds such a function out of parse, edit and render. The
 * edit reaches its place in the tree through ensure_object and ensure_array and can put its own
 * entry in a list with upsert_element. json_status goes the other way: it parses the file named by
 * the receipt, has the connector rebuild its canonical text, and compares that text's hash with
 * the one install_file stored. The two agree only while both sides build the canonical text in the
 * same way.
 */
#include "json_family.hpp"

#include <cstdlib>
#include <exception>
#include <utility>

#include "vosh_connectors/lifecycle.hpp"
#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/json.hpp"
#include "vosh_core/paths.hpp"
#include "vosh_core/time.hpp"

namespace vosh_connectors::json_family {

namespace fs = std::filesystem;
using nlohmann::json;
using vosh_core::fail;
using vosh_core::InstallReceipt;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

namespace {

bool is_blank(std::string_view text) {
  return trim_unicode_space(text).empty();
}

// Returns a pointer into `parent`, not a copy, so edits through it land in the document; it is
// valid as long as that member stays in `parent`. A member that is present but null also has the
// wrong type and is refused, not replaced.
Result<json*> ensure_member(json& parent, std::string_view key, const fs::path& path,
                            std::string_view error, json empty) {
  const std::string k(key);
  // Taken before `empty` is moved into the parent, since a moved-from json value is null and would
  // give the wrong type to compare with.
  const auto wanted = empty.type();
  auto it = parent.find(k);
  if (it == parent.end()) it = parent.emplace(k, std::move(empty)).first;
  // A member inserted just above passes this check by construction, so a failure here means the
  // file already held something else under the key, such as a string where an object is wanted.
  if (it->type() != wanted) return fail(VoshError::config_parse(path, std::string(error)));
  return &*it;
}

}  // namespace

Result<json> parse_document(const fs::path& path, std::string_view text, bool blank_is_empty) {
  if (blank_is_empty && is_blank(text)) return json::object();
  auto doc = vosh_core::parse_json(text);
  if (!doc) {
    // A reader error carries its own message, which is used bare; any other kind of error falls
    // back to its display text.
    const auto* j = doc.error().get<VoshError::Json>();
    return fail(VoshError::config_parse(path, j != nullptr ? j->text : doc.error().display()));
  }
  return std::move(*doc);
}

Result<json> parse_root_object(const fs::path& path, std::string_view text,
                               std::string_view root_error) {
  // A blank file comes back as an object here, so `root_error` is kept for texts that parse to
  // something else, such as `[]` or `3`.
  VOSH_TRY(doc, parse_document(path, text, true));
  if (!doc.is_object()) return fail(VoshError::config_parse(path, std::string(root_error)));
  return doc;
}

Result<json*> ensure_object(json& parent, std::string_view key, const fs::path& path,
                            std::string_view error) {
  return ensure_member(parent, key, path, error, json::object());
}

Result<json*> ensure_array(json& parent, std::string_view key, const fs::path& path,
                           std::string_view error) {
  return ensure_member(parent, key, path, error, json::array());
}

// The search stops at the first match, so a second element that `is_own` would accept stays as it
// is. With elements A, B, C and a predicate that accepts B and C, the result is A, entry, C.
void upsert_element(json& array, const std::function<bool(const json&)>& is_own, json entry) {
  for (json& element : array) {
    if (is_own(element)) {
      element = std::move(entry);
      return;
    }
  }
  array.push_back(std::move(entry));
}

namespace {

// The layout of dump(2), walked here for one reason: the readers give every
// integer zero they read as unsigned except "-0", so a signed zero is a "-0"
// from the file and keeps its sign. Scalars are the library's own output.
void render_value(const json& v, std::size_t indent, std::string& out) {
  // Each call writes its value without leading spaces, because the caller has already placed the
  // indent or the key. For {"a":{"b":1}} the outer call runs with indent 0 and puts "a" after 2
  // spaces, the inner call gets indent 2 and puts "b" after 4, and its closing brace returns to 2.
  const bool is_object = v.is_object();
  if (v.is_structured()) {
    // Empty containers stay on one line; without this case they would be opened and closed around
    // an empty line.
    if (v.empty()) {
      out += is_object ? "{}" : "[]";
      return;
    }
    out += is_object ? "{\n" : "[\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out.append(indent + 2, ' ');
      if (is_object) {
        // The key goes through the library as a string value, so it gets the same escaping as
        // other text and also throws when it is not UTF-8. Array iterators have no key, hence the
        // check on `is_object`.
        out += json(it.key()).dump();
        out += ": ";
      }
      render_value(it.value(), indent + 2, out);
    }
    out += '\n';
    out.append(indent, ' ');
    out += is_object ? '}' : ']';
    return;
  }
  // is_number_integer is true for unsigned numbers too, so the second test is what separates a
  // "-0" from a plain 0. The library would print a signed zero as "0".
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() == 0) {
    out += "-0";
    return;
  }
  out += v.dump();
}

}  // namespace

Result<std::string> render(const json& doc) {
  try {
    // The default error handler throws on text that is not UTF-8, which
    // only a value we set (an API key from the command line) can hold.
    std::string out;
    render_value(doc, 0, out);
    out += '\n';
    return out;
  } catch (const std::exception& e) {
    return fail(VoshError::json(vosh_core::json_error_text(e)));
  }
}

// Walks down by pointer and copies only the final string. With {"a":{"b":"x"}} the keys a, b give
// "x", while a alone gives none because its value is an object. An empty key list tests the root
// itself.
std::optional<std::string> string_at(const json& root,
                                     std::initializer_list<std::string_view> keys) {
  const json* node = &root;
  for (std::string_view key : keys) {
    if (!node->is_object()) return std::nullopt;
    auto it = node->find(std::string(key));
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

Result<SnapshotDecision> snapshot_once_per_path(const vosh_core::ToolId& tool, const fs::path& path,
                                                vosh_core::ManifestStore& store) {
  VOSH_TRY(manifest, store.read());
  std::optional<InstallReceipt> found;
  if (auto it = manifest.tools.find(tool.str()); it != manifest.tools.end()) found = it->second;
  // Only the receipt is needed from here on.
  manifest = {};
  // The paths are compared as written, without resolving links or dots, so another spelling of the
  // same file counts as a moved path and is snapshotted.
  if (found && found->config_path == path) return SnapshotDecision{found->backup_dir, false};
  VOSH_TRY(snap, store.snapshot(tool, path));
  // A moved path keeps the receipt's directory: all of a tool's snapshots
  // live in one place, and the store finds this one by its full path.
  if (found) return SnapshotDecision{found->backup_dir, true};
  return SnapshotDecision{backup_dir_of(snap), true};
}

// The order carries the guarantees: the snapshot is taken before the write so that it holds the
// earlier content, and `rewrite` finishes before the write so that a file it cannot parse stays
// untouched.
Result<InstallReceipt> install_file(FileInstall spec, vosh_core::ManifestStore& store) {
  if (!spec.path) return fail(VoshError::other(std::move(spec.cannot_resolve)));
  // A reference into `spec`, so `spec.path` must not be moved from before the receipt has copied
  // it.
  const fs::path& path = *spec.path;
  VOSH_TRY_VOID(create_parent_dirs(spec.tool, path, store));
  VOSH_TRY(snap, snapshot_once_per_path(spec.tool, path, store));
  VOSH_TRY(text, read_or_empty(path));
  VOSH_TRY(updated, spec.rewrite(path, text));
  VOSH_TRY_VOID(write_tool_file(spec.tool, path, updated, store));

  InstallReceipt r;
  // Moving out of `spec` starts here, as the steps above still needed the tool id.
  r.tool = std::move(spec.tool);
  // The hash covers the canonical text, not the whole file, so the user's later changes to
  // unrelated settings do not count as drift.
  r.managed_hash = vosh_core::sha256_hex(spec.canonical);
  r.config_path = path;
  r.backup_dir = std::move(snap.backup_dir);
  r.proxy_base = std::move(spec.proxy_base);
  r.installed_at = vosh_core::now_utc();
  return r;
}

std::function<Result<std::string>(const fs::path&, const std::string&)> json_rewrite(
    std::string root_error, std::function<Result<void>(json& root, const fs::path& path)> edit) {
  // Both captures are owned by the returned function, so it can be stored in a FileInstall and run
  // after this call has returned.
  return [root_error = std::move(root_error), edit = std::move(edit)](
             const fs::path& path, const std::string& text) -> Result<std::string> {
    VOSH_TRY(doc, parse_root_object(path, text, root_error));
    VOSH_TRY_VOID(edit(doc, path));
    return render(doc);
  };
}

Result<ToolStatus> json_status(
    const vosh_core::ToolConnector& self, const std::optional<InstallReceipt>& receipt,
    BlankFile blank,
    const std::function<std::optional<std::string>(const json& root)>& canonical_of) {
  if (!receipt) return status_without_receipt(self);
  // The path comes from the receipt, so a location that resolves differently now does not change
  // which file is judged.
  const fs::path& path = receipt->config_path;
  if (!path_exists(path)) return ToolStatus::Disconnected;
  VOSH_TRY(text, read_or_empty(path));
  if (blank == BlankFile::Disconnected && is_blank(text)) return ToolStatus::Disconnected;
  // Blank text is passed to the reader here, unlike at install, so that BlankFile::ParseError has
  // its effect. The root may be of any type at this point; `canonical_of` has to cope with a
  // non-object, as string_at does by giving none.
  VOSH_TRY(doc, parse_document(path, text, false));
  auto canonical = canonical_of(doc);
  if (!canonical) return ToolStatus::Disconnected;
  return compare_hash(*canonical, *receipt);
}

Result<void> restore_file(const vosh_core::ToolId& tool, const InstallReceipt& receipt,
                          vosh_core::ManifestStore& store) {
  // Restores the path recorded at install, even if the tool's location would resolve elsewhere
  // today.
  return store.restore(tool, receipt.config_path);
}

std::optional<vosh_core::ToolDescriptor> detect_file(const vosh_core::ToolId& id,
                                                     std::string_view name,
                                                     const std::optional<fs::path>& path,
                                                     std::string_view program) {
  // An unresolved path ends detection before `program` is looked up.
  if (!path) return std::nullopt;
  return detect_tool(id, name, *path, {}, program);
}

std::optional<fs::path> user_config_dir() {
  // An empty value is not an absolute path, so it falls through to the home directory just like a
  // relative one.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg != nullptr && fs::path(xdg).is_absolute())
    return fs::path(xdg);
  auto home = vosh_core::home_dir();
  if (!home) return std::nullopt;
  return *home / ".config";
}

std::vector<fs::path> paths_of(const std::optional<fs::path>& path) {
  if (!path) return {};
  return {*path};
}

}  // namespace vosh_connectors::json_family
