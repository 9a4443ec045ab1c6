#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vosh_core/error.hpp"
#include "vosh_core/records.hpp"
#include "vosh_manifest/atomic.hpp"
#include "vosh_manifest/backup.hpp"

namespace vosh_manifest {

namespace ledger {
struct JournalEntry;
struct WrittenSet;
}  // namespace ledger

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
  // Puts the file back from the tool's snapshot of it; this and
  // restore_written then supersede the later snapshots other tools took of
  // it (supersede_later).
  Result<void> restore(const vosh_core::ToolId& tool, const std::filesystem::path& file) override;

  // Beside the manifest: "wired-files.json", the files each tool's installs
  // wrote with their first snapshots, and "install-journal.json", the
  // installs under way, whose own snapshots go under "journal/".
  Result<void> begin_install(const vosh_core::ToolId& tool,
                             const std::optional<vosh_core::InstallReceipt>& prior,
                             const std::optional<std::filesystem::path>& batch) override;
  Result<void> before_write(const vosh_core::ToolId& tool, const std::filesystem::path& file,
                            std::string_view bytes) override;
  Result<void> before_create_dirs(const vosh_core::ToolId& tool,
                                  const std::vector<std::filesystem::path>& dirs) override;
  Result<void> end_install(const vosh_core::ToolId& tool, vosh_core::InstallEnd how) override;
  Result<void> end_batch(const std::filesystem::path& batch,
                         const std::vector<vosh_core::ToolId>& unfinished) override;
  Result<std::vector<vosh_core::ToolId>> pending_undos() override;
  Result<bool> restore_written(const vosh_core::ToolId& tool,
                               const std::filesystem::path& first) override;
  Result<std::map<std::string, std::vector<std::filesystem::path>>> written_files() override;

  // Finishes what a crash or a failed undo left in the journal: an install
  // whose receipt was never stored, and every install of a batch that never
  // ended or whose undo failed, gets its files back from its snapshots and
  // the tool its earlier receipt. A file changed by someone else since is
  // left alone. First removes the temporary files of write_config_atomic
  // that a crash left beside the files the journal, the written set and the
  // receipts name, and in the store's own directory those of the manifest
  // and token writers too (the caller holds that directory's lock). Logs one
  // line per tool put back and returns how many there were.
  Result<std::size_t> recover_interrupted_installs();

  std::filesystem::path written_path() const;
  std::filesystem::path journal_path() const;

 private:
  std::filesystem::path data_dir() const;
  Result<std::optional<std::filesystem::path>> reusable_snapshot(
      const vosh_core::ToolId& tool, const std::filesystem::path& file) const;
  void drop_journal_snapshots(const std::vector<std::filesystem::path>& snapshots) const;
  // An entry whose job has ended, so what it records is left to undo: a
  // single install's (each runs under the daemon's mutex from its begin to
  // its end), or one of a batch that ended.
  bool pending(const ledger::JournalEntry& e) const;
  // Removes the journal entries that `drop` picks and their own snapshots.
  Result<void> drop_entries(const std::function<bool(const ledger::JournalEntry&)>& drop);
  // After `tool`'s restore of `file` from `restored`: the snapshots of it
  // that the other tools in `set` took later hold `tool`'s wiring. Each is
  // superseded, in `set`, by a new snapshot of the file as the restore left
  // it, so that no later restore brings that wiring back. True when `set`
  // changed.
  Result<bool> supersede_later(const vosh_core::ToolId& tool, const std::filesystem::path& file,
                               const std::filesystem::path& restored,
                               ledger::WrittenSet& set) const;
  // Start-up's end of the link restores a crash cut short (recovery.cpp).
  Result<void> finish_link_restores(ledger::WrittenSet& set) const;
  // Drops the tool's pending entries: its files are back, or a receipt of it
  // is stored.
  Result<void> settle_pending(const vosh_core::ToolId& tool);

  std::filesystem::path manifest_path_;
  BackupRoot backups_;
  BackupRoot journal_backups_;
  std::chrono::milliseconds lock_timeout_;
  // The snapshots taken by the install under way, reused as the first
  // snapshots of the files it then writes.
  std::map<std::pair<std::string, std::filesystem::path>, std::filesystem::path> taken_;
  // The batches begun and not yet ended by this store.
  std::set<std::filesystem::path> live_batches_;
};

}  // namespace vosh_manifest
