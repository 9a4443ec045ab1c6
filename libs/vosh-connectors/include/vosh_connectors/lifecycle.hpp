#pragma once

// The steps every connector shares: detection, the snapshot-once install
// with its ordered per-file writes, restoring on uninstall, and the status
// decision by hash. Each connector supplies only its paths, its edits and
// its canonical text.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vosh_core/error.hpp"
#include "vosh_core/records.hpp"

namespace vosh_connectors {

using vosh_core::Result;

// True when `path` can be examined, following symbolic links (any kind of file).
bool path_exists(const std::filesystem::path& path);

// The descriptor of a tool found through `main` existing or `program` being
// on PATH; none otherwise. An empty `program` skips the PATH probe.
std::optional<vosh_core::ToolDescriptor> detect_tool(const vosh_core::ToolId& id,
                                                     std::string_view name,
                                                     const std::filesystem::path& main,
                                                     std::vector<std::filesystem::path> extra_paths,
                                                     std::string_view program);

// Status without a receipt: detect's error, `Unconfigured` when found,
// `Orphaned` when not.
Result<vosh_core::ToolStatus> status_without_receipt(const vosh_core::ToolConnector& c);

// `Routed` when sha256_hex(canonical) equals the receipt's hash, else `Drifted`.
vosh_core::ToolStatus compare_hash(std::string_view canonical,
                                   const vosh_core::InstallReceipt& receipt);

// The directory of a snapshot's returned path, "." when it has none.
std::filesystem::path backup_dir_of(const std::filesystem::path& snapshot);

// Creates the parent directory of `file` with its missing ancestors, after
// telling the store which ones this install creates.
Result<void> create_parent_dirs(const vosh_core::ToolId& tool, const std::filesystem::path& file,
                                vosh_core::ManifestStore& store);

// Writes one tool file atomically, after the store has snapshotted it when
// the tool never wrote it before and has recorded the write.
Result<void> write_tool_file(const vosh_core::ToolId& tool, const std::filesystem::path& file,
                             std::string_view bytes, vosh_core::ManifestStore& store);

// Where the snapshots of an install went, and whether this install took them.
struct SnapshotOnce {
  std::filesystem::path backup_dir;
  bool fresh = false;
};

// Reads the manifest; with a receipt for `tool`, reuses its backup_dir and
// snapshots nothing; otherwise snapshots every file in order (the first
// error stops, snapshots taken stay).
Result<SnapshotOnce> snapshot_once(const vosh_core::ToolId& tool,
                                   std::span<const std::filesystem::path> files,
                                   vosh_core::ManifestStore& store);

// One tool file an install writes: `produce` reads, parses and edits the
// file as the connector needs and returns the whole new text.
struct FileWrite {
  std::filesystem::path path;
  std::function<Result<std::string>()> produce;
};

struct InstallPlan {
  vosh_core::ToolId tool;
  std::vector<FileWrite> files;  // the main file first
  std::string proxy_base;        // the base URL written
  std::string canonical;         // the canonical text of what is written
};

// The common install: parent directories, snapshot-once, then each file
// produced and written (each before the next is read), then the receipt.
// When this install took the snapshots and fails after writing a file, the
// files it wrote are restored from them before the error is returned, so
// the next install cannot snapshot a half-wired file.
Result<vosh_core::InstallReceipt> run_install(InstallPlan plan, vosh_core::ManifestStore& store);

// Restores each file in order; the first error stops and is returned.
Result<void> restore_files(const vosh_core::ToolId& tool,
                           std::span<const std::filesystem::path> files,
                           vosh_core::ManifestStore& store);

}  // namespace vosh_connectors
