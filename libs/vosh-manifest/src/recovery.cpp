// Start-up recovery of installs that a crash cut short.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "ledger.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/json.hpp"
#include "vosh_core/log.hpp"
#include "vosh_core/paths.hpp"
#include "vosh_manifest/store.hpp"

namespace vosh_manifest {

namespace fs = std::filesystem;
namespace log = vosh_core::log;
using nlohmann::json;
using vosh_core::fail;
using vosh_core::VoshError;

namespace {

constexpr std::string_view TARGET = "vosh_manifest::recovery";

// The temporary files a crash can leave in the data directory: the
// manifest writer's, the token writer's and write_config_atomic's.
bool is_data_dir_temp_name(std::string_view name) {
  return vosh_core::is_config_temp_name(name) || is_atomic_temp_name(name) ||
         vosh_core::is_socket_token_temp_name(name);
}

// Deletes the temporary files left in `dir` whose names `is_temp` accepts.
void remove_temps_in(const fs::path& dir, bool (*is_temp)(std::string_view)) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return;
  std::vector<fs::path> temps;
  while (const dirent* e = ::readdir(listing)) {
    if (is_temp(e->d_name)) temps.push_back(dir / e->d_name);
  }
  ::closedir(listing);
  for (const auto& t : temps) {
    if (::unlink(t.c_str()) == 0)
      log::info(TARGET, "removed a temporary file of an interrupted write",
                {{"path", vosh_core::display_path(t)}});
  }
}

// Every write of a tool's file, restores included, goes through
// write_config_atomic, so a crash can leave its temporary file beside any
// file an install journaled, a tool's wiring wrote or a receipt names (a
// disconnect's restore is not journaled), or beside the file such a file's
// link led to.
void remove_config_temps(const fs::path& data_dir, const ledger::Journal& journal,
                         const ledger::WrittenSet& set, const vosh_core::Manifest& manifest) {
  // The data directory's own files (paused.json) are written the same way.
  const fs::path own = data_dir.lexically_normal();
  std::vector<fs::path> dirs{own};
  for (const auto& [tool, receipt] : manifest.tools)
    dirs.push_back(receipt.config_path.parent_path().lexically_normal());
  auto add = [&](const fs::path& file, const fs::path& snapshot) {
    dirs.push_back(file.parent_path().lexically_normal());
    if (auto link = BackupRoot::recorded_link(snapshot, file); link && *link)
      dirs.push_back((*link)->destination.parent_path().lexically_normal());
  };
  for (const auto& e : journal.installs)
    for (const auto& f : e.files) add(f.path, f.snapshot);
  for (const auto& [tool, writes] : set.tools)
    for (const auto& f : writes.files) add(f.path, f.snapshot);
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  // Tool files have absolute paths; an empty directory is a receipt without
  // a file, not the daemon's working directory.
  for (const auto& d : dirs)
    if (!d.empty())
      remove_temps_in(d, d == own ? is_data_dir_temp_name : vosh_core::is_config_temp_name);
}

Result<json> receipt_json(const vosh_core::Manifest& m, const std::string& tool) {
  auto it = m.tools.find(tool);
  if (it == m.tools.end()) return json();
  VOSH_TRY(text, vosh_core::to_json_compact(it->second));
  return vosh_core::parse_json(text);
}

enum class Outcome { Restored, Left, Failed };

// Puts one file back from the install's snapshot when it still holds either
// what the snapshot recorded or a text the install wrote.
Outcome put_back(const std::string& tool, const ledger::JournalFile& f) {
  auto now = ledger::current_digest(f.path);
  auto then = BackupRoot::snapshot_digest(f.snapshot, f.path);
  if (!now || !then) {
    log::error(TARGET, "could not examine a file of an interrupted install",
               {{"tool", tool},
                {"path", vosh_core::display_path(f.path)},
                {"error", (!now ? now.error() : then.error()).display()}});
    return Outcome::Failed;
  }
  const bool ours = *now == *then || (*now && std::find(f.written.begin(), f.written.end(),
                                                        **now) != f.written.end());
  if (!ours) {
    log::warn(TARGET, "file changed by someone else since the interrupted install; left as it is",
              {{"tool", tool}, {"path", vosh_core::display_path(f.path)}});
    return Outcome::Left;
  }
  if (auto r = BackupRoot::restore_snapshot(f.snapshot, f.path); !r) {
    log::error(TARGET, "could not restore a file of an interrupted install",
               {{"tool", tool},
                {"path", vosh_core::display_path(f.path)},
                {"error", r.error().display()}});
    return Outcome::Failed;
  }
  return Outcome::Restored;
}

}  // namespace

// Finishes each link's restore that a crash cut short, as the disconnect,
// reset or undo that began it would have: the link and its target's bytes
// are back, the later snapshots other tools took of it are superseded, and
// the file leaves the record.
Result<void> FileManifestStore::finish_link_restores(ledger::WrittenSet& set) const {
  bool changed = false;
  for (auto& [tool, w] : set.tools) {
    for (auto f = w.files.begin(); f != w.files.end();) {
      if (!f->restoring) {
        ++f;
        continue;
      }
      if (auto r = BackupRoot::restore_snapshot(f->snapshot, f->path); !r) {
        log::error(TARGET, "could not finish the interrupted restore of a linked file",
                   {{"tool", tool},
                    {"path", vosh_core::display_path(f->path)},
                    {"error", r.error().display()}});
        ++f;
        continue;
      }
      if (auto r = supersede_later(vosh_core::ToolId(tool), f->path, f->snapshot, set); !r) {
        log::error(TARGET, "could not supersede the later snapshots of a linked file",
                   {{"tool", tool},
                    {"path", vosh_core::display_path(f->path)},
                    {"error", r.error().display()}});
        ++f;
        continue;
      }
      log::warn(TARGET, "restore of a linked file interrupted by a crash finished",
                {{"tool", tool}, {"path", vosh_core::display_path(f->path)}});
      f = w.files.erase(f);
      changed = true;
    }
  }
  if (!changed) return {};
  return ledger::save_written(written_path(), set);
}

Result<std::size_t> FileManifestStore::recover_interrupted_installs() {
  auto loaded_journal = ledger::load_journal(journal_path());
  auto read_manifest = read();
  auto loaded = ledger::load_written(written_path());
  // Unreadable records only narrow the clean-up; they fail recovery only
  // when there is an install to undo (or, for the journal, may be).
  remove_config_temps(data_dir(), loaded_journal ? *loaded_journal : ledger::Journal{},
                      loaded ? *loaded : ledger::WrittenSet{},
                      read_manifest ? *read_manifest : vosh_core::Manifest{});
  if (loaded) VOSH_TRY_VOID(finish_link_restores(*loaded));
  if (!loaded_journal) return fail(loaded_journal.error());
  ledger::Journal journal = std::move(*loaded_journal);
  if (journal.installs.empty()) return 0;
  if (!read_manifest) return fail(read_manifest.error());
  if (!loaded) return fail(loaded.error());
  vosh_core::Manifest manifest = std::move(*read_manifest);
  ledger::WrittenSet set = std::move(*loaded);

  bool manifest_changed = false;
  std::size_t recovered = 0;
  std::vector<ledger::JournalEntry> kept;
  std::vector<fs::path> done_snapshots;
  // Latest first, so a file two installs wrote ends as the earlier found it.
  for (auto it = journal.installs.rbegin(); it != journal.installs.rend(); ++it) {
    const ledger::JournalEntry& e = *it;

    VOSH_TRY(current, receipt_json(manifest, e.tool));
    // A single install whose receipt was stored is complete; a batch that
    // never ended is undone whole, as its failure would have undone it.
    if (!e.batch && current != e.prior) {
      for (const auto& f : e.files) done_snapshots.push_back(f.snapshot);
      continue;
    }

    std::size_t restored = 0;
    std::size_t left = 0;
    bool failed = false;
    auto tool_it = set.tools.find(e.tool);
    for (auto f = e.files.rbegin(); f != e.files.rend(); ++f) {
      Outcome o = put_back(e.tool, *f);
      if (o == Outcome::Failed) {
        failed = true;
        continue;
      }
      (o == Outcome::Restored ? restored : left) += 1;
      if (f->added && tool_it != set.tools.end()) {
        std::erase_if(tool_it->second.files, [&](const ledger::WrittenFile& w) {
          return ledger::same_path(w.path, f->path);
        });
      }
    }
    if (failed) {
      kept.push_back(e);  // tried again at the next start
      continue;
    }
    ledger::remove_created_dirs(e.created_dirs);
    if (tool_it != set.tools.end()) {
      std::erase_if(tool_it->second.created_dirs, [&](const fs::path& d) {
        return std::any_of(e.created_dirs.begin(), e.created_dirs.end(),
                           [&](const fs::path& c) { return ledger::same_path(c, d); });
      });
      if (tool_it->second.files.empty() && tool_it->second.created_dirs.empty())
        set.tools.erase(tool_it);
    }
    if (current != e.prior) {
      if (e.prior.is_null()) {
        manifest.tools.erase(e.tool);
      } else {
        VOSH_TRY(prior, vosh_core::receipt_from_json(e.prior.dump()));
        manifest.tools.insert_or_assign(e.tool, std::move(prior));
      }
      manifest_changed = true;
    }
    for (const auto& f : e.files) done_snapshots.push_back(f.snapshot);
    ++recovered;
    log::warn(TARGET, "install interrupted by a crash undone",
              {{"tool", e.tool},
               {"batch", e.batch ? vosh_core::display_path(*e.batch) : std::string()},
               {"restored", static_cast<std::uint64_t>(restored)},
               {"left_changed", static_cast<std::uint64_t>(left)}});
  }

  if (manifest_changed) VOSH_TRY_VOID(write(manifest));
  VOSH_TRY_VOID(ledger::save_written(written_path(), set));
  std::reverse(kept.begin(), kept.end());
  journal.installs = std::move(kept);
  VOSH_TRY_VOID(ledger::save_journal(journal_path(), journal));
  drop_journal_snapshots(done_snapshots);
  return recovered;
}

}  // namespace vosh_manifest
