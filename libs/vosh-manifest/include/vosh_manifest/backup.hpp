#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vosh_core/error.hpp"
#include "vosh_core/records.hpp"
#include "vosh_core/time.hpp"

namespace vosh_manifest {

using vosh_core::Result;

// The name of a snapshot of `file` taken at `t`:
// "{stamp}-{first 16 hex of sha256(full path)}-{file name}", the stamp like
// 2025-01-31T09-04-05-007Z so names sort by time. The path digest keeps files
// that share a name (two IDEs' "settings.json") apart.
std::string snapshot_file_name(vosh_core::UtcTime t, const std::filesystem::path& file);

// Verified copies of tools' files under root/<tool id>/: the bytes with a
// ".sha256" sidecar, an empty ".absent" marker for a missing file, and a
// ".symlink-meta" sidecar when the file was a symbolic link. Never pruned.
class BackupRoot {
 public:
  explicit BackupRoot(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path tool_dir(const vosh_core::ToolId& tool) const { return root_ / tool.str(); }

  // Records the file's bytes, its absence, or its link; returns the path of
  // the snapshot or absence marker.
  Result<std::filesystem::path> snapshot(const vosh_core::ToolId& tool,
                                         const std::filesystem::path& file) const;
  Result<std::filesystem::path> snapshot_bytes(const vosh_core::ToolId& tool,
                                               const std::filesystem::path& file,
                                               std::string_view bytes) const;
  Result<std::filesystem::path> snapshot_absent(const vosh_core::ToolId& tool,
                                                const std::filesystem::path& file) const;
  static Result<void> write_sha_sidecar(const std::filesystem::path& snapshot,
                                        std::string_view bytes);

  // The newest snapshot or marker of exactly this path; when there is none,
  // the newest one in the older layout without a path digest.
  Result<std::optional<std::filesystem::path>> latest_snapshot_for(
      const vosh_core::ToolId& tool, const std::filesystem::path& file) const;
  // Brings the file back to its newest recorded state; BackupMissing when
  // there is none.
  Result<void> restore_latest(const vosh_core::ToolId& tool,
                              const std::filesystem::path& file) const;

  // Whether snapshot `a` was taken after snapshot `b`, by the stamps their
  // names begin with (snapshots taken by one process never share a stamp).
  static bool taken_after(const std::filesystem::path& a, const std::filesystem::path& b);
  // Whether `snapshot`, a path that snapshot() returned for `file`, is an
  // absence marker.
  static bool is_absence_marker(const std::filesystem::path& snapshot,
                                const std::filesystem::path& file);
  // Brings `file` back to what that one snapshot recorded.
  static Result<void> restore_snapshot(const std::filesystem::path& snapshot,
                                       const std::filesystem::path& file);
  // The SHA-256 of the bytes that snapshot recorded (checked against its
  // sidecar); none for an absence marker.
  static Result<std::optional<std::string>> snapshot_digest(const std::filesystem::path& snapshot,
                                                            const std::filesystem::path& file);

  // What a ".symlink-meta" sidecar of `snapshot` says of `file`'s link: the
  // target as the link held it and the path that target resolves to, where a
  // restore writes the bytes. None when the file was not a link.
  struct RecordedLink {
    std::filesystem::path target;
    std::filesystem::path destination;
  };
  static Result<std::optional<RecordedLink>> recorded_link(const std::filesystem::path& snapshot,
                                                           const std::filesystem::path& file);

  // The snapshot's bytes after checking them against the ".sha256" sidecar
  // (a snapshot without one is returned unchecked, with a warning).
  static Result<std::string> read_snapshot_verified(const std::filesystem::path& snapshot);
  // The snapshot's bytes, or Drift when their digest is not `expected`.
  static Result<std::string> restore_bytes_checked(const std::filesystem::path& snapshot,
                                                   std::string_view expected);

 private:
  static Result<void> restore_found(const std::filesystem::path& snapshot, bool absent,
                                    const std::filesystem::path& file);

  std::filesystem::path root_;
};

}  // namespace vosh_manifest
