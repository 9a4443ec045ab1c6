#pragma once

#include <chrono>
#include <filesystem>

#include "vosh_core/error.hpp"
#include "vosh_core/records.hpp"
#include "vosh_manifest/atomic.hpp"
#include "vosh_manifest/backup.hpp"

namespace vosh_manifest {

// Highest manifest schema this build reads and writes.
inline constexpr std::uint32_t MANIFEST_SCHEMA = 2;

// The install manifest ("manifest.json", writers serialised by its lock file)
// and the backups under `backups_root`. Callers serialise use (the daemon's
// mutex); the lock only keeps other processes out.
class FileManifestStore final : public vosh_core::ManifestStore {
 public:
  // Nothing is created until the first write or snapshot.
  FileManifestStore(std::filesystem::path manifest_path, std::filesystem::path backups_root,
                    std::chrono::milliseconds lock_timeout = LOCK_TIMEOUT);

  // A store on ~/.vosh/manifest.json and ~/.vosh/backups (both directories
  // created).
  static Result<FileManifestStore> default_paths();

  const std::filesystem::path& manifest_path() const { return manifest_path_; }
  const BackupRoot& backups() const { return backups_; }

  // The empty manifest (schema 0) when the file does not exist; takes no lock.
  Result<vosh_core::Manifest> read() override;
  // Writes a copy stamped with `updated_at` now and schema 0 turned into 2.
  Result<void> write(const vosh_core::Manifest& m) override;
  Result<std::filesystem::path> snapshot(const vosh_core::ToolId& tool,
                                         const std::filesystem::path& file) override;
  Result<void> restore(const vosh_core::ToolId& tool, const std::filesystem::path& file) override;

 private:
  std::filesystem::path manifest_path_;
  BackupRoot backups_;
  std::chrono::milliseconds lock_timeout_;
};

}  // namespace vosh_manifest
