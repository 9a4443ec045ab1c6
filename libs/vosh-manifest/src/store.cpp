#include "vosh_manifest/store.hpp"

#include <chrono>

#include <fmt/format.h>

#include "vosh_core/fs.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_manifest {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::Manifest;
using vosh_core::VoshError;

FileManifestStore::FileManifestStore(fs::path manifest_path, fs::path backups_root,
                                     std::chrono::milliseconds lock_timeout)
    : manifest_path_(std::move(manifest_path)),
      backups_(std::move(backups_root)),
      lock_timeout_(lock_timeout) {}

Result<FileManifestStore> FileManifestStore::default_paths() {
  VOSH_TRY(manifest, vosh_core::manifest_path());
  VOSH_TRY(backups, vosh_core::backups_root());
  return FileManifestStore(std::move(manifest), std::move(backups));
}

Result<Manifest> FileManifestStore::read() {
  auto bytes = vosh_core::read_capped_bytes(manifest_path_, vosh_core::STORED_STATE_CAP);
  if (!bytes) {
    if (vosh_core::is_not_found(bytes.error())) return Manifest{};
    return fail(bytes.error());
  }
  VOSH_TRY(m, vosh_core::manifest_from_json(*bytes));
  if (m.schema > MANIFEST_SCHEMA) {
    return fail(VoshError::config_parse(
        manifest_path_,
        fmt::format("manifest schema {} is newer than this binary supports ({}). Upgrade Vosh to "
                    "read it; refusing to overwrite to avoid data loss.",
                    m.schema, MANIFEST_SCHEMA)));
  }
  return m;
}

Result<void> FileManifestStore::write(const Manifest& m) {
  VOSH_TRY(lock, AcquiredLock::acquire_with_timeout(manifest_path_, lock_timeout_));
  Manifest stamped = m;
  stamped.updated_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  if (stamped.schema == 0) stamped.schema = MANIFEST_SCHEMA;
  VOSH_TRY(text, vosh_core::manifest_to_json(stamped));
  return atomic_write_bytes(manifest_path_, text);
}

Result<fs::path> FileManifestStore::snapshot(const vosh_core::ToolId& tool, const fs::path& file) {
  return backups_.snapshot(tool, file);
}

Result<void> FileManifestStore::restore(const vosh_core::ToolId& tool, const fs::path& file) {
  return backups_.restore_latest(tool, file);
}

}  // namespace vosh_manifest
