/*
 * Carries out the steps that connectors share around the manifest store: probing for a tool,
 * judging its status, and installing or restoring its files. run_install is the main path: it
 * creates the directories for all files, snapshots them, then produces and writes each in turn,
 * and ends with a receipt whose hash compare_hash later checks. The store is told about
 * directories and file contents before they reach the disk, so an error from it stops the change.
 * Snapshots have to precede the writes, since the undo restores from them.
 */
#include "vosh_connectors/lifecycle.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vosh_connectors/util.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/time.hpp"

namespace vosh_connectors {

namespace fs = std::filesystem;
using vosh_core::fail;
using vosh_core::InstallReceipt;
using vosh_core::ToolStatus;
using vosh_core::VoshError;

// stat follows links, so a link to a missing target counts as absent. So does a path that cannot
// be examined, for example for lack of permission.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<vosh_core::ToolDescriptor> detect_tool(const vosh_core::ToolId& id,
                                                     std::string_view name, const fs::path& main,
                                                     std::vector<fs::path> extra_paths,
                                                     std::string_view program) {
  // Both probes run, as the tool may be installed without its file yet.
  bool found = path_exists(main);
  if (!program.empty() && which_binary(program)) found = true;
  if (!found) return std::nullopt;
  // `main` is reported even when only the program was found, so the path in the descriptor need
  // not exist.
  return vosh_core::ToolDescriptor{id, std::string(name), std::nullopt, main,
                                   std::move(extra_paths)};
}

Result<ToolStatus> status_without_receipt(const vosh_core::ToolConnector& c) {
  VOSH_TRY(found, c.detect());
  return found ? ToolStatus::Unconfigured : ToolStatus::Orphaned;
}

// The comparison is exact: one changed byte in `canonical` gives Drifted, so callers must rebuild
// the text just as install did.
ToolStatus compare_hash(std::string_view canonical, const InstallReceipt& receipt) {
  return vosh_core::sha256_hex(canonical) == receipt.managed_hash ? ToolStatus::Routed
                                                                  : ToolStatus::Drifted;
}

fs::path backup_dir_of(const fs::path& snapshot) {
  fs::path parent = snapshot.parent_path();
  // A bare file name has no parent, and "." keeps the directory usable: "/b/x" gives "/b", "x"
  // gives ".".
  return parent.empty() ? fs::path(".") : parent;
}

Result<void> create_parent_dirs(const vosh_core::ToolId& tool, const fs::path& file,
                                vosh_core::ManifestStore& store) {
  fs::path parent = file.parent_path();
  if (parent.empty()) return {};
  std::vector<fs::path> missing;
  // Climbs from the file's directory up to the first ancestor that exists. For /h/a/b/f with only
  // /h present it collects /h/a/b and /h/a, and the reversal below puts the outer one first.
  for (fs::path p = parent; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    // lstat sees a dangling link as an existing entry, so it is not listed as a directory to be
    // created. Errors other than ENOENT also end the climb, as they do not show that the path is
    // missing.
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p);
    // The root is its own parent, so without this check the loop would not end there.
    if (p == p.parent_path()) break;
  }
  std::reverse(missing.begin(), missing.end());
  VOSH_TRY_VOID(store.before_create_dirs(tool, missing));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(VoshError::io(ec));
  return {};
}

Result<void> write_tool_file(const vosh_core::ToolId& tool, const fs::path& file,
                             std::string_view bytes, vosh_core::ManifestStore& store) {
  VOSH_TRY_VOID(store.before_write(tool, file, bytes));
  return vosh_core::write_config_atomic(file, bytes);
}

Result<SnapshotOnce> snapshot_once(const vosh_core::ToolId& tool, std::span<const fs::path> files,
                                   vosh_core::ManifestStore& store) {
  VOSH_TRY(manifest, store.read());
  // Any receipt for the tool skips all the snapshots, whatever paths it was made for. This is
  // coarser than a check per path.
  if (auto it = manifest.tools.find(tool.str()); it != manifest.tools.end())
    return SnapshotOnce{it->second.backup_dir, false};
  std::optional<fs::path> first;
  for (const auto& file : files) {
    VOSH_TRY(snap, store.snapshot(tool, file));
    if (!first) first = snap;
  }
  // The directory of the first snapshot stands for the whole set.
  return SnapshotOnce{first ? backup_dir_of(*first) : fs::path("."), true};
}

Result<InstallReceipt> run_install(InstallPlan plan, vosh_core::ManifestStore& store) {
  for (const auto& f : plan.files) VOSH_TRY_VOID(create_parent_dirs(plan.tool, f.path, store));

  std::vector<fs::path> paths;
  paths.reserve(plan.files.size());
  for (const auto& f : plan.files) paths.push_back(f.path);
  VOSH_TRY(snap, snapshot_once(plan.tool, paths, store));

  // Holds pointers into `plan.files`, which must not change while they are in use.
  std::vector<const fs::path*> written;
  auto undo = [&](VoshError e) -> Result<InstallReceipt> {
    // Only a first install undoes: its snapshots are the user's originals.
    // A re-install keeps what it wrote; the first snapshots stay valid.
    if (snap.fresh) {
      // Goes back from the last file written to the first. Restore failures are dropped so that
      // the caller gets the error that stopped the install.
      for (auto it = written.rbegin(); it != written.rend(); ++it)
        (void)store.restore(plan.tool, **it);
    }
    return fail(std::move(e));
  };
  for (const auto& f : plan.files) {
    // Runs just before its own write, so a later file's function sees the earlier files already
    // written. If the second of two files fails here on a first install, the first is restored.
    auto text = f.produce();
    if (!text) return undo(std::move(text).error());
    auto ok = write_tool_file(plan.tool, f.path, *text, store);
    if (!ok) return undo(std::move(ok).error());
    // Added only after the write succeeded; the file that failed is not part of the undo.
    written.push_back(&f.path);
  }

  InstallReceipt r;
  r.tool = plan.tool;
  r.managed_hash = vosh_core::sha256_hex(plan.canonical);
  // The receipt names just the first file, so its place in the plan matters to whoever reads
  // `config_path` later.
  r.config_path = plan.files.empty() ? fs::path() : plan.files.front().path;
  r.backup_dir = std::move(snap.backup_dir);
  r.proxy_base = std::move(plan.proxy_base);
  r.installed_at = vosh_core::now_utc();
  return r;
}

Result<void> restore_files(const vosh_core::ToolId& tool, std::span<const fs::path> files,
                           vosh_core::ManifestStore& store) {
  // Stops at the first failure, leaving the files after it as they are.
  for (const auto& f : files) VOSH_TRY_VOID(store.restore(tool, f));
  return {};
}

}  // namespace vosh_connectors
