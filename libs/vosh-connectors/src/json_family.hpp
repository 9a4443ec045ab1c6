#pragma once

// The steps shared by the connectors whose tools keep their settings in a
// JSON-like file: the single-file install (path, parent directories,
// snapshot-once per path, read, edit, atomic write, receipt), status by the
// hash of the proving value, restore on uninstall, detection, and the JSON
// rewrite (parse, ensure-object/array, sorted two-space rendering).

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vosh_core/error.hpp"
#include "vosh_core/records.hpp"

namespace vosh_connectors::json_family {

using vosh_core::Result;

// ---------------------------------------------------------------------------
// JSON rewrite.

// Parses a tool's file. A blank text (empty or Unicode white space only)
// is an empty object when `blank_is_empty`; otherwise the text goes to the
// reader as it is. Reader errors (comments, trailing commas, nesting past
// the depth limit ...) become ConfigParse on `path` with the reader's
// message. Duplicate keys keep their last value.
Result<nlohmann::json> parse_document(const std::filesystem::path& path, std::string_view text,
                                      bool blank_is_empty = true);

// parse_document with a blank text as "{}", then a root that is not an
// object refused as ConfigParse on `path` with `root_error`.
Result<nlohmann::json> parse_root_object(const std::filesystem::path& path, std::string_view text,
                                         std::string_view root_error);

// The object member `key` of `parent` (an object), inserted empty when
// missing; a member of another type is ConfigParse on `path` with `error`.
Result<nlohmann::json*> ensure_object(nlohmann::json& parent, std::string_view key,
                                      const std::filesystem::path& path, std::string_view error);
// The same for an array member.
Result<nlohmann::json*> ensure_array(nlohmann::json& parent, std::string_view key,
                                     const std::filesystem::path& path, std::string_view error);

// Replaces the first element of `array` that `is_own` accepts with `entry`, in
// its place, or appends `entry` when there is none.
void upsert_element(nlohmann::json& array, const std::function<bool(const nlohmann::json&)>& is_own,
                    nlohmann::json entry);

// Keys sorted by byte order, two spaces per level, non-ASCII unescaped, one
// final "\n". A value that cannot be rendered (text that is not UTF-8) is Json.
// A signed integer zero is written "-0", as the readers make it only of that
// text: a zero the caller sets must be unsigned.
Result<std::string> render(const nlohmann::json& doc);

// The string at `keys` below `root`, each step an object member; none when
// any step is missing or of another type, or the value is not a string.
std::optional<std::string> string_at(const nlohmann::json& root,
                                     std::initializer_list<std::string_view> keys);

// ---------------------------------------------------------------------------
// Shared connector steps.

// Where an install's snapshots live. A receipt whose config_path is the
// path resolved now means the file was snapshotted before: no new snapshot.
// With no receipt, or a receipt for another path (the resolved location
// moved since), the file is snapshotted now, before anything writes it.
struct SnapshotDecision {
  std::filesystem::path backup_dir;
  bool snapshotted = false;
};
Result<SnapshotDecision> snapshot_once_per_path(const vosh_core::ToolId& tool,
                                                const std::filesystem::path& path,
                                                vosh_core::ManifestStore& store);

// What a single-file connector gives the shared install.
struct FileInstall {
  vosh_core::ToolId tool;
  std::optional<std::filesystem::path> path;  // none: cannot resolve
  std::string cannot_resolve;                 // the `Other` text for an unresolved path
  std::string proxy_base;                     // the base written, for the receipt
  std::string canonical;                      // the canonical text of what is written
  // Turns the file's current text (empty when missing) into the new text.
  std::function<Result<std::string>(const std::filesystem::path& path, const std::string& text)>
      rewrite;
};

// Resolve, create the parent directories, snapshot-once per path, read
// (missing reads as empty, other failures and non-UTF-8 bytes are Io),
// rewrite, write atomically and build the receipt. Nothing is written when
// any step before the write fails.
Result<vosh_core::InstallReceipt> install_file(FileInstall spec, vosh_core::ManifestStore& store);

// A JSON rewrite: parse with a blank text as "{}", refuse a root that is
// not an object with `root_error`, apply `edit`, render.
std::function<Result<std::string>(const std::filesystem::path&, const std::string&)> json_rewrite(
    std::string root_error,
    std::function<Result<void>(nlohmann::json& root, const std::filesystem::path& path)> edit);

// How status treats a file that is empty or white space only.
enum class BlankFile { ParseError, Disconnected };

// Status of a JSON-rewrite connector: no receipt asks detect; a file that
// cannot be examined is Disconnected; the file is read (Io) and parsed
// (ConfigParse); `canonical_of` rebuilds the canonical text from the parsed
// root, none meaning the own entry is gone (Disconnected); the hash decides
// Routed or Drifted.
Result<vosh_core::ToolStatus> json_status(
    const vosh_core::ToolConnector& self, const std::optional<vosh_core::InstallReceipt>& receipt,
    BlankFile blank,
    const std::function<std::optional<std::string>(const nlohmann::json& root)>& canonical_of);

// Restores the receipt's file from this tool's snapshot.
Result<void> restore_file(const vosh_core::ToolId& tool, const vosh_core::InstallReceipt& receipt,
                          vosh_core::ManifestStore& store);

// Present when `path` can be examined or `program` is on PATH; none when
// the path cannot be resolved.
std::optional<vosh_core::ToolDescriptor> detect_file(
    const vosh_core::ToolId& id, std::string_view name,
    const std::optional<std::filesystem::path>& path, std::string_view program);

// The per-user configuration directory of the editors: XDG_CONFIG_HOME when
// it is an absolute path, else ~/.config; none without a home directory.
std::optional<std::filesystem::path> user_config_dir();

// The one-element list of a resolved path, empty when unresolved.
std::vector<std::filesystem::path> paths_of(const std::optional<std::filesystem::path>& path);

}  // namespace vosh_connectors::json_family
