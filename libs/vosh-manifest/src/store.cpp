#include "vosh_manifest/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ledger.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/json.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_manifest {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::Manifest;
using vosh_core::VoshError;

namespace {

bool snapshot_present(const fs::path& snapshot) {
  struct stat st {};
  return ::lstat(snapshot.c_str(), &st) == 0;
}

bool is_under(const fs::path& p, const fs::path& dir) {
  const fs::path a = p.lexically_normal();
  const fs::path b = dir.lexically_normal();
  auto [ai, bi] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return bi == b.end() && ai != a.end();
}

std::size_t depth(const fs::path& p) {
  return static_cast<std::size_t>(std::distance(p.begin(), p.end()));
}

// The directories `gone` created that are still there once its own files
// are back go to the tools whose files or directories lie under them, so
// the last of those to be disconnected removes them when they are empty.
void hand_over_created_dirs(ledger::WrittenSet& set, const std::string& gone,
                            const std::vector<fs::path>& dirs) {
  for (const auto& d : dirs) {
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0) continue;
    for (auto& [tool, w] : set.tools) {
      if (tool == gone) continue;
      const bool below =
          std::any_of(w.files.begin(), w.files.end(),
                      [&](const ledger::WrittenFile& f) { return is_under(f.path, d); }) ||
          std::any_of(w.created_dirs.begin(), w.created_dirs.end(),
                      [&](const fs::path& c) { return is_under(c, d); });
      const bool held = std::any_of(w.created_dirs.begin(), w.created_dirs.end(),
                                    [&](const fs::path& c) { return ledger::same_path(c, d); });
      if (!below || held) continue;
      w.created_dirs.push_back(d);
      // Outermost first, as they are removed innermost first.
      std::stable_sort(w.created_dirs.begin(), w.created_dirs.end(),
                       [](const fs::path& a, const fs::path& b) { return depth(a) < depth(b); });
    }
  }
}

// Puts one recorded file back from its snapshot. A link is marked in the
// record first, as its restore takes two writes.
Result<void> put_back(const fs::path& written_path, ledger::WrittenSet& set,
                      ledger::WrittenFile& f) {
  VOSH_TRY(link, BackupRoot::recorded_link(f.snapshot, f.path));
  if (link && !f.restoring) {
    f.restoring = true;
    VOSH_TRY_VOID(ledger::save_written(written_path, set));
  }
  return BackupRoot::restore_snapshot(f.snapshot, f.path);
}

}  // namespace

// data_dir() reads manifest_path_, so that member must be initialised before journal_backups_. The
// order of declaration in the class decides this, not the order of this list.
FileManifestStore::FileManifestStore(fs::path manifest_path, fs::path backups_root,
                                     std::chrono::milliseconds lock_timeout)
    : manifest_path_(std::move(manifest_path)),
      backups_(std::move(backups_root)),
      journal_backups_(data_dir() / "journal"),
      lock_timeout_(lock_timeout) {}

Result<FileManifestStore> FileManifestStore::default_paths() {
  VOSH_TRY(manifest, vosh_core::manifest_path());
  VOSH_TRY(backups, vosh_core::backups_root());
  return FileManifestStore(std::move(manifest), std::move(backups));
}

Result<Manifest> FileManifestStore::read() {
  auto bytes = vosh_core::read_capped_bytes(manifest_path_, vosh_core::STORED_STATE_CAP);
  if (!bytes) {
    // No manifest yet is a normal state and reads as an empty one.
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
  // The lock object lives until return, so it is still there when the file is replaced.
  VOSH_TRY(lock, AcquiredLock::acquire_with_timeout(manifest_path_, lock_timeout_));
  // Stamping a copy leaves the caller's manifest with its old updated_at and schema.
  Manifest stamped = m;
  stamped.updated_at =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // Only a schema of 0 is filled in; another number is written back unchanged.
  if (stamped.schema == 0) stamped.schema = MANIFEST_SCHEMA;
  VOSH_TRY(text, vosh_core::manifest_to_json(stamped));
  return atomic_write_bytes(manifest_path_, text);
}

Result<fs::path> FileManifestStore::snapshot(const vosh_core::ToolId& tool, const fs::path& file) {
  VOSH_TRY(snap, backups_.snapshot(tool, file));
  // The normalised key lets "/a/./b" and "/a/b" share an entry. A later snapshot of the same file
  // replaces the earlier one here.
  taken_[{tool.str(), file.lexically_normal()}] = snap;
  return snap;
}

Result<void> FileManifestStore::restore(const vosh_core::ToolId& tool, const fs::path& file) {
  VOSH_TRY(set, ledger::load_written(written_path()));
  auto it = set.tools.find(tool.str());
  // A wiring made before its writes were recorded has only the newest
  // snapshot to go by.
  if (it == set.tools.end()) {
    VOSH_TRY(latest, backups_.latest_snapshot_for(tool, file));
    if (!latest) return fail(VoshError::BackupMissing{tool.str()});
    VOSH_TRY_VOID(BackupRoot::restore_snapshot(*latest, file));
    VOSH_TRY(changed, supersede_later(tool, file, *latest, set));
    if (!changed) return {};
    return ledger::save_written(written_path(), set);
  }
  // Otherwise the record decides, whatever path the connector works out
  // today: a file this wiring wrote goes back from the snapshot taken for
  // it, and then forgotten; a file it never wrote (another shell's, a
  // client's that appeared later, one only an earlier wiring wrote) is left
  // alone. A missing snapshot is named by restore_written. The tool's entry
  // stays, even without files, until restore_written ends the wiring.
  auto& files = it->second.files;
  auto f = std::find_if(files.begin(), files.end(), [&](const ledger::WrittenFile& w) {
    return ledger::same_path(w.path, file);
  });
  if (f == files.end() || !snapshot_present(f->snapshot)) return {};
  VOSH_TRY_VOID(put_back(written_path(), set, *f));
  VOSH_TRY_VOID(supersede_later(tool, f->path, f->snapshot, set));
  files.erase(f);
  return ledger::save_written(written_path(), set);
}

Result<bool> FileManifestStore::supersede_later(const vosh_core::ToolId& tool, const fs::path& file,
                                                const fs::path& restored,
                                                ledger::WrittenSet& set) const {
  bool changed = false;
  std::optional<std::optional<std::string>> now;
  for (auto& [other, writes] : set.tools) {
    if (other == tool.str()) continue;
    ledger::WrittenFile* w = ledger::find_path(writes.files, file);
    if (!w || !BackupRoot::taken_after(w->snapshot, restored)) continue;
    if (!now) {
      VOSH_TRY(digest, ledger::current_digest(file));
      now = std::move(digest);
    }
    // Already the file as it is when a step is repeated after a crash; an
    // unreadable or missing snapshot is superseded as well.
    auto then = BackupRoot::snapshot_digest(w->snapshot, file);
    if (then && *then == *now) continue;
    VOSH_TRY(snap, backups_.snapshot(vosh_core::ToolId(other), file));
    w->snapshot = std::move(snap);
    changed = true;
  }
  return changed;
}

fs::path FileManifestStore::data_dir() const {
  fs::path dir = manifest_path_.parent_path();
  // A bare file name has an empty parent. Recovery skips empty paths when it looks for temporary
  // files, so "." keeps this directory in that search.
  return dir.empty() ? fs::path(".") : dir;
}

fs::path FileManifestStore::written_path() const {
  return data_dir() / "wired-files.json";
}

fs::path FileManifestStore::journal_path() const {
  return data_dir() / "install-journal.json";
}

namespace {

// Searches from the newest entry, so a tool with several open installs gets its latest. The
// pointer leads into j.installs and holds until that vector changes.
ledger::JournalEntry* open_entry(ledger::Journal& j, const vosh_core::ToolId& tool) {
  for (auto it = j.installs.rbegin(); it != j.installs.rend(); ++it)
    if (it->tool == tool.str()) return &*it;
  return nullptr;
}

}  // namespace

Result<std::optional<fs::path>> FileManifestStore::reusable_snapshot(const vosh_core::ToolId& tool,
                                                                     const fs::path& file) const {
  auto it = taken_.find({tool.str(), file.lexically_normal()});
  if (it == taken_.end()) return std::optional<fs::path>();
  // Only while it still shows the file as it is now.
  VOSH_TRY(now, ledger::current_digest(file));
  VOSH_TRY(then, BackupRoot::snapshot_digest(it->second, file));
  // Two empty digests match, so a snapshot of a missing file can be reused while the file is still
  // missing.
  if (now != then) return std::optional<fs::path>();
  return std::optional<fs::path>(it->second);
}

void FileManifestStore::drop_journal_snapshots(const std::vector<fs::path>& snapshots) const {
  const fs::path root = journal_backups_.root().lexically_normal();
  for (const auto& snap : snapshots) {
    // A journal snapshot lies two levels below the root: for root/x/s, dir is root/x and its
    // parent is root.
    fs::path dir = snap.lexically_normal().parent_path();
    if (dir.parent_path() != root) continue;  // a first snapshot, kept with the backups
    // The snapshot and its side files go first so that the directory can be empty for rmdir; one
    // that still holds other snapshots stays.
    for (std::string_view suffix : {"", ".sha256", ".symlink-meta"}) {
      fs::path p = snap;
      p += std::string(suffix);
      (void)::unlink(p.c_str());
    }
    (void)::rmdir(dir.c_str());
  }
  (void)::rmdir(root.c_str());
}

bool FileManifestStore::pending(const ledger::JournalEntry& e) const {
  return !e.batch || !live_batches_.contains(e.batch->lexically_normal());
}

Result<void> FileManifestStore::drop_entries(
    const std::function<bool(const ledger::JournalEntry&)>& drop) {
  VOSH_TRY(journal, ledger::load_journal(journal_path()));
  std::vector<fs::path> snaps;
  const auto dropped = std::erase_if(journal.installs, [&](const ledger::JournalEntry& e) {
    if (!drop(e)) return false;
    for (const auto& f : e.files) snaps.push_back(f.snapshot);
    return true;
  });
  // Unchanged, it is not written: on a full disk that would fail for nothing.
  if (dropped == 0) return {};
  VOSH_TRY_VOID(ledger::save_journal(journal_path(), journal));
  drop_journal_snapshots(snaps);
  return {};
}

Result<void> FileManifestStore::begin_install(const vosh_core::ToolId& tool,
                                              const std::optional<vosh_core::InstallReceipt>& prior,
                                              const std::optional<fs::path>& batch) {
  taken_.clear();
  VOSH_TRY(journal, ledger::load_journal(journal_path()));
  if (batch) live_batches_.insert(batch->lexically_normal());
  ledger::JournalEntry entry;
  entry.tool = tool.str();
  entry.batch = batch;
  if (prior) {
    VOSH_TRY(text, vosh_core::to_json_compact(*prior));
    VOSH_TRY(doc, vosh_core::parse_json(text));
    entry.prior = std::move(doc);
  }
  journal.installs.push_back(std::move(entry));
  return ledger::save_journal(journal_path(), journal);
}

// Call before the write, with the exact bytes to be written. A file new to the tool gets a first
// snapshot, added = true and one digest; a second write in the same install only appends a digest.
// A later install of that file journals a fresh snapshot with added = false. Without an open entry
// only the written set is updated.
Result<void> FileManifestStore::before_write(const vosh_core::ToolId& tool, const fs::path& file,
                                             std::string_view bytes) {
  VOSH_TRY(set, ledger::load_written(written_path()));
  const auto known_tool = set.tools.find(tool.str());
  const bool known =
      known_tool != set.tools.end() && ledger::find_path(known_tool->second.files, file);
  std::optional<fs::path> first;
  if (!known) {
    VOSH_TRY(reuse, reusable_snapshot(tool, file));
    if (reuse) {
      first = std::move(reuse);
    } else {
      VOSH_TRY(snap, backups_.snapshot(tool, file));
      first = std::move(snap);
    }
  }
  // The journal first: a write it does not list could not be undone after a
  // crash, while a listed file that was never written is simply put back.
  VOSH_TRY(journal, ledger::load_journal(journal_path()));
  if (ledger::JournalEntry* entry = open_entry(journal, tool)) {
    ledger::JournalFile* jf = ledger::find_path(entry->files, file);
    if (!jf) {
      fs::path snap;
      if (first) {
        // Copied, not moved, because the written set needs the same path below.
        snap = *first;
      } else {
        // Already written by an earlier install: what this one must put back
        // is the file as it is now, not its first snapshot.
        VOSH_TRY(now, journal_backups_.snapshot(tool, file));
        snap = std::move(now);
      }
      entry->files.push_back(ledger::JournalFile{file, std::move(snap), !known, {}});
      jf = &entry->files.back();
    }
    // Recovery restores a file only if it matches its snapshot or one of these digests, so an
    // unlisted text would be taken for someone else's change.
    jf->written.push_back(vosh_core::sha256_hex(bytes));
    VOSH_TRY_VOID(ledger::save_journal(journal_path(), journal));
  }
  if (known) return {};
  set.tools[tool.str()].files.push_back(ledger::WrittenFile{file, std::move(*first)});
  return ledger::save_written(written_path(), set);
}

Result<void> FileManifestStore::before_create_dirs(const vosh_core::ToolId& tool,
                                                   const std::vector<fs::path>& dirs) {
  // Returning here also avoids creating an empty record for the tool through set.tools[] below.
  if (dirs.empty()) return {};
  VOSH_TRY(journal, ledger::load_journal(journal_path()));
  if (ledger::JournalEntry* entry = open_entry(journal, tool)) {
    entry->created_dirs.insert(entry->created_dirs.end(), dirs.begin(), dirs.end());
    VOSH_TRY_VOID(ledger::save_journal(journal_path(), journal));
  }
  VOSH_TRY(set, ledger::load_written(written_path()));
  auto& created = set.tools[tool.str()].created_dirs;
  // Appending keeps the outermost-first order that remove_created_dirs relies on; directories
  // already listed are not repeated.
  for (const auto& d : dirs) {
    bool seen = false;
    for (const auto& c : created) seen = seen || ledger::same_path(c, d);
    if (!seen) created.push_back(d);
  }
  return ledger::save_written(written_path(), set);
}

Result<void> FileManifestStore::end_install(const vosh_core::ToolId& tool,
                                            vosh_core::InstallEnd how) {
  taken_.clear();
  switch (how) {
    case vosh_core::InstallEnd::Recorded:
      // The open entry goes with the pending ones of the tool.
      return settle_pending(tool);
    case vosh_core::InstallEnd::Closed:
      break;
    case vosh_core::InstallEnd::UndoPending:
      // Left as it is, the entry is what the next start undoes: nothing to
      // write, which a full disk would refuse.
      return {};
  }
  // The open entry is the tool's latest outside a batch.
  VOSH_TRY(journal, ledger::load_journal(journal_path()));
  for (auto it = journal.installs.rbegin(); it != journal.installs.rend(); ++it) {
    if (it->tool != tool.str() || it->batch) continue;
    std::vector<fs::path> snaps;
    for (const auto& f : it->files) snaps.push_back(f.snapshot);
    journal.installs.erase(std::next(it).base());
    VOSH_TRY_VOID(ledger::save_journal(journal_path(), journal));
    drop_journal_snapshots(snaps);
    return {};
  }
  return {};
}

Result<void> FileManifestStore::end_batch(const fs::path& batch,
                                          const std::vector<vosh_core::ToolId>& unfinished) {
  taken_.clear();
  live_batches_.erase(batch.lexically_normal());
  return drop_entries([&](const ledger::JournalEntry& e) {
    return e.batch && ledger::same_path(*e.batch, batch) &&
           std::find(unfinished.begin(), unfinished.end(), vosh_core::ToolId(e.tool)) ==
               unfinished.end();
  });
}

Result<std::vector<vosh_core::ToolId>> FileManifestStore::pending_undos() {
  VOSH_TRY(journal, ledger::load_journal(journal_path()));
  std::vector<vosh_core::ToolId> tools;
  for (const auto& e : journal.installs)
    if (pending(e)) tools.emplace_back(e.tool);
  std::sort(tools.begin(), tools.end());
  tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
  return tools;
}

Result<bool> FileManifestStore::restore_written(const vosh_core::ToolId& tool,
                                                const fs::path& first) {
  VOSH_TRY(set, ledger::load_written(written_path()));
  auto it = set.tools.find(tool.str());
  if (it == set.tools.end()) {
    VOSH_TRY_VOID(settle_pending(tool));
    return false;
  }
  ledger::ToolWrites& w = it->second;
  std::vector<ledger::WrittenFile*> order;
  for (auto& f : w.files)
    if (!first.empty() && ledger::same_path(f.path, first)) order.push_back(&f);
  for (auto& f : w.files)
    if (first.empty() || !ledger::same_path(f.path, first)) order.push_back(&f);
  std::vector<std::string> missing;
  for (auto* f : order) {
    if (!snapshot_present(f->snapshot)) {
      missing.push_back(vosh_core::display_path(f->path));
      continue;
    }
    VOSH_TRY_VOID(put_back(written_path(), set, *f));
    VOSH_TRY_VOID(supersede_later(tool, f->path, f->snapshot, set));
  }
  ledger::remove_created_dirs(w.created_dirs);
  hand_over_created_dirs(set, tool.str(), w.created_dirs);
  if (!missing.empty()) {
    // Nothing can put those back. The record stays, without its files, so
    // that no connector's own idea of its paths takes over, and the next
    // disconnect, once the user has seen to them, completes.
    w.files.clear();
    VOSH_TRY_VOID(ledger::save_written(written_path(), set));
    return fail(VoshError::BackupMissing{fmt::format(
        "{}: no snapshot of {} to put back; take Vosh's settings out of {} by hand, "
        "then disconnect {} again",
        tool.str(), fmt::join(missing, ", "), missing.size() == 1 ? "it" : "them", tool.str())});
  }
  const bool restored = !w.files.empty();
  set.tools.erase(it);
  VOSH_TRY_VOID(ledger::save_written(written_path(), set));
  VOSH_TRY_VOID(settle_pending(tool));
  return restored;
}

Result<std::map<std::string, std::vector<fs::path>>> FileManifestStore::written_files() {
  VOSH_TRY(set, ledger::load_written(written_path()));
  std::map<std::string, std::vector<fs::path>> out;
  for (const auto& [tool, w] : set.tools) {
    auto& paths = out[tool];
    for (const auto& f : w.files) paths.push_back(f.path);
  }
  return out;
}

Result<void> FileManifestStore::settle_pending(const vosh_core::ToolId& tool) {
  return drop_entries(
      [&](const ledger::JournalEntry& e) { return e.tool == tool.str() && pending(e); });
}

}  // namespace vosh_manifest
