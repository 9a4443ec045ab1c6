#include "api/batch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>

#include "api/tools.hpp"
#include "vosh_connectors/preflight.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/log.hpp"

namespace vosh_daemon::api {

namespace fs = std::filesystem;
namespace log = vosh_core::log;
using vosh_core::InstallReceipt;
using vosh_core::Result;
using vosh_core::ToolConnector;
using vosh_core::ToolId;
using vosh_core::VoshError;
using vosh_core::ipc::BatchInstallFailure;
using vosh_core::ipc::ResetFailure;

namespace {

// One finished install and what roll_back needs to undo it; prior decides between restoring files
// and uninstalling.
struct Installed {
  InstallReceipt receipt;
  // The tool's receipt from before the batch: such a tool is put back as it
  // was, not disconnected.
  std::optional<InstallReceipt> prior;
};

// The copy that preflight_snapshot made of config path `i`: "{i}-{name}",
// or "file-{i}" for a path without a name.
std::optional<fs::path> preflight_copy(const fs::path& sub, std::size_t i) {
  const std::string prefix = fmt::format("{}-", i);
  const std::string unnamed = fmt::format("file-{}", i);
  std::error_code ec;
  for (fs::directory_iterator it(sub, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The dash keeps index 1 from matching "12-name", and the unnamed form is compared whole so
    // that "file-1" does not match "file-10".
    if (name.starts_with(prefix) || name == unnamed) return it->path();
  }
  return std::nullopt;
}

// Puts every config path of a connector back as the preflight copies show
// it: copied files are written back (with their mode), and a path that had
// no copy did not exist before the batch, so a file there now is removed.
Result<void> restore_from_preflight(const fs::path& sub, const std::vector<fs::path>& paths) {
  // Copies are found by position, so paths must be in the same order as when the snapshot was
  // taken. The first error ends the run, with earlier paths already restored and later ones
  // untouched.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const fs::path& target = paths[i];
    auto copy = preflight_copy(sub, i);
    if (!copy) {
      struct stat st {};
      // lstat looks at a symbolic link itself, so a link is removed and its target is left alone.
      // Directories stay, and a file that vanishes between the two calls is no error.
      if (::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
          ::unlink(target.c_str()) != 0 && errno != ENOENT) {
        return vosh_core::fail(VoshError::last_os_error());
      }
      continue;
    }
    struct stat st {};
    if (::stat(copy->c_str(), &st) != 0) return vosh_core::fail(VoshError::last_os_error());
    if (S_ISDIR(st.st_mode)) {
      VOSH_TRY_VOID(vosh_connectors::copy_path(*copy, target));
      continue;
    }
    // The limit is the largest 64-bit value, so a copy is not refused for its size.
    VOSH_TRY(bytes, vosh_core::read_capped_bytes(*copy, std::numeric_limits<std::uint64_t>::max()));
    VOSH_TRY_VOID(vosh_core::write_config_atomic(target, bytes));
    // The mask drops the file type bits from st_mode and keeps the permission, set-id and sticky
    // bits.
    if (::chmod(target.c_str(), st.st_mode & 07777) != 0)
      return vosh_core::fail(VoshError::last_os_error());
  }
  return {};
}

// Sets (or, without a receipt, removes) the tool's manifest entry; the
// error is the text a rollback failure shows.
std::optional<std::string> put_manifest_entry(const ControlState& state, const std::string& tool,
                                              const std::optional<InstallReceipt>& receipt) {
  // Held over the read, the change and the write, so another holder of the mutex cannot slip in an
  // update that this write would lose.
  std::lock_guard lock(state.manifest_store->mutex);
  vosh_core::ManifestStore& store = *state.manifest_store->store;
  auto manifest = store.read();
  if (!manifest)
    return fmt::format("manifest read during rollback: {}", manifest.error().display());
  if (receipt) {
    manifest->tools.insert_or_assign(tool, *receipt);
  } else {
    manifest->tools.erase(tool);
  }
  if (auto w = store.write(*manifest); !w)
    return fmt::format("manifest write during rollback: {}", w.error().display());
  return std::nullopt;
}

// Tools whose undo met an error go to `unfinished`.
void roll_back(const ControlState& state, const fs::path& preflight,
               const std::vector<Installed>& installed, ConnectBatchResult& result,
               std::vector<ToolId>& unfinished) {
  for (auto it = installed.rbegin(); it != installed.rend(); ++it) {
    const std::string tool = it->receipt.tool.str();
    auto found = state.connectors->find(it->receipt.tool);
    if (found == state.connectors->end()) {
      result.rollback_failures.push_back(
          ResetFailure{ToolId(tool), "connector vanished mid-batch"});
      unfinished.push_back(it->receipt.tool);
      continue;
    }
    const ToolConnector& connector = *found->second;
    std::vector<std::string> errors;

    if (it->prior) {
      Result<void> restored;
      {
        std::lock_guard lock(state.manifest_store->mutex);
        restored =
            restore_from_preflight(preflight / connector.id().str(), connector.config_paths());
      }
      if (!restored) {
        log::warn(LOG_TARGET, "batch rollback: restore from preflight failed",
                  {{"tool", tool}, {"error", restored.error().display()}});
        errors.push_back(fmt::format("restore: {}", restored.error().display()));
      }
    } else {
      Result<void> removed;
      {
        std::lock_guard lock(state.manifest_store->mutex);
        vosh_core::ManifestStore& store = *state.manifest_store->store;
        removed = connector.uninstall(it->receipt, store);
        if (removed) {
          if (auto rest = store.restore_written(it->receipt.tool, it->receipt.config_path); !rest)
            removed = std::unexpected(rest.error());
        }
      }
      if (!removed) {
        log::warn(LOG_TARGET, "batch rollback: uninstall failed",
                  {{"tool", tool}, {"error", removed.error().display()}});
        errors.push_back(fmt::format("uninstall: {}", removed.error().display()));
      }
    }

    if (auto strip = put_manifest_entry(state, tool, it->prior)) {
      log::warn(LOG_TARGET, "batch rollback: manifest strip failed",
                {{"tool", tool}, {"reason", *strip}});
      errors.push_back(std::move(*strip));
    }

    if (errors.empty()) {
      result.rolled_back.push_back(tool);
    } else {
      unfinished.push_back(it->receipt.tool);
      std::string reason;
      for (const auto& e : errors) reason += (reason.empty() ? "" : "; ") + e;
      result.rollback_failures.push_back(ResetFailure{ToolId(tool), std::move(reason)});
    }
  }
}

}  // namespace

ApiResult<void> validate_batch(const ControlState& state, const std::vector<std::string>& ids) {
  if (ids.empty())
    return std::unexpected(ApiError::bad_request("tool_ids must contain at least one tool"));
  // The size is checked before any lookup: 33 ids are refused without searching the connectors.
  if (ids.size() > MAX_BATCH_TOOLS) {
    return std::unexpected(ApiError::bad_request(
        fmt::format("tool_ids exceeds {} (got {})", MAX_BATCH_TOOLS, ids.size())));
  }
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!state.connectors->contains(ToolId(id)))
      return std::unexpected(ApiError::tool_not_found(id));
    // A repeated id would find the receipt that the batch itself had just written and take it for
    // the tool's earlier state.
    if (!seen.insert(id).second)
      return std::unexpected(
          ApiError::bad_request(fmt::format("duplicate tool_id in batch: {}", id)));
  }
  return {};
}

ApiResult<ConnectBatchResult> connect_batch(const ControlState& state,
                                            const std::vector<std::string>& ids) {
  std::vector<const ToolConnector*> connectors;
  for (const auto& id : ids) connectors.push_back(state.connectors->at(ToolId(id)).get());

  auto preflight = vosh_connectors::preflight_snapshot(
      std::span<const ToolConnector* const>(connectors.data(), connectors.size()));
  if (!preflight) return std::unexpected(ApiError::from(preflight.error()));
  const fs::path dir = *preflight;
  if (auto marked = vosh_connectors::mark_batch_in_progress(dir, ids); !marked) {
    log::warn(LOG_TARGET, "could not write batch-in-progress marker (continuing)",
              {{"error", marked.error().display()}});
  }

  vosh_core::ProxyConfig config;
  {
    std::shared_lock lock(state.proxy_config->mutex);
    config = state.proxy_config->value;
  }

  std::vector<Installed> installed;
  std::optional<BatchInstallFailure> failed;
  // The batch's tools whose undo failed: their journal entries stay, so the
  // next start, reset or disconnect finishes what the rollback could not.
  std::vector<ToolId> unfinished;
  for (std::size_t i = 0; i < ids.size() && !failed; ++i) {
    const std::string& id = ids[i];
    std::lock_guard lock(state.manifest_store->mutex);
    vosh_core::ManifestStore& store = *state.manifest_store->store;

    auto before = store.read();
    if (!before) {
      // Without the earlier receipt a rollback could not put the tool back.
      failed = BatchInstallFailure{
          ToolId(id), fmt::format("manifest read before install: {}", before.error().display())};
      break;
    }
    std::optional<InstallReceipt> prior;
    if (auto it = before->tools.find(id); it != before->tools.end()) prior = it->second;

    // What a crash part way needs to put this tool back as it was before the
    // batch, recorded before its first write.
    if (auto j = store.begin_install(ToolId(id), prior, dir); !j) {
      failed = BatchInstallFailure{
          ToolId(id), fmt::format("install journal before install: {}", j.error().display())};
      break;
    }
    auto receipt = connectors[i]->install(config, store);
    if (!receipt) {
      if (!prior) {
        if (auto undone = store.restore_written(ToolId(id), {}); !undone) {
          log::warn(LOG_TARGET, "could not undo an install that failed; left for the next start",
                    {{"tool", id}, {"error", undone.error().display()}});
          unfinished.emplace_back(id);
        }
      }
      failed = BatchInstallFailure{ToolId(id), receipt.error().display()};
      break;
    }
    std::optional<std::string> persist;
    if (auto manifest = store.read(); !manifest) {
      persist = fmt::format("manifest read after install: {}", manifest.error().display());
    } else {
      manifest->tools.insert_or_assign(id, *receipt);
      if (auto w = store.write(*manifest); !w)
        persist = fmt::format("manifest write after install: {}", w.error().display());
    }
    installed.push_back(Installed{std::move(*receipt), std::move(prior)});
    if (persist) failed = BatchInstallFailure{ToolId(id), std::move(*persist)};
  }

  ConnectBatchResult result;
  result.preflight_path = dir;
  auto close_journal = [&] {
    std::lock_guard lock(state.manifest_store->mutex);
    vosh_core::ManifestStore& store = *state.manifest_store->store;
    auto e = store.end_batch(dir, unfinished);
    // Each stored receipt settles what earlier jobs left pending for its tool.
    for (std::size_t i = 0; e && !failed && i < installed.size(); ++i)
      e = store.end_install(installed[i].receipt.tool, vosh_core::InstallEnd::Recorded);
    if (!e)
      log::warn(LOG_TARGET, "could not close the batch's install journal entries",
                {{"error", e.error().display()}});
  };
  if (!failed) {
    close_journal();
    log::info(LOG_TARGET, "batch install succeeded",
              {{"count", static_cast<std::uint64_t>(installed.size())},
               {"preflight", vosh_core::display_path(dir)}});
    if (auto cleared = vosh_connectors::clear_batch_in_progress(dir); !cleared) {
      log::warn(LOG_TARGET, "could not clear batch-in-progress marker after success",
                {{"error", cleared.error().display()}});
    }
    for (auto& i : installed) result.installed.push_back(shown_receipt(std::move(i.receipt)));
    return result;
  }

  roll_back(state, dir, installed, result, unfinished);
  close_journal();
  log::info(LOG_TARGET, "batch install failed \u2014 rolled back",
            {{"tool", failed->tool.str()},
             {"rolled_back", static_cast<std::uint64_t>(result.rolled_back.size())},
             {"rollback_failures", static_cast<std::uint64_t>(result.rollback_failures.size())},
             {"preflight", vosh_core::display_path(dir)}});
  if (auto cleared = vosh_connectors::clear_batch_in_progress(dir); !cleared) {
    log::warn(LOG_TARGET, "could not clear batch-in-progress marker after rollback",
              {{"error", cleared.error().display()}});
  }
  result.failed = std::move(failed);
  return result;
}

asio::awaitable<ApiResult<ConnectBatchResult>> post_tools_connect_batch(
    ControlState state, ConnectBatchRequest request) {
  if (auto valid = validate_batch(state, request.tool_ids); !valid)
    co_return std::unexpected(valid.error());
  // A named job: g++ 12 destroys a lambda temporary inside co_await twice.
  std::vector<std::string> ids = request.tool_ids;
  // State and ids are captured by value, so the job does not depend on variables of this
  // coroutine.
  auto job = [state, ids] { return connect_batch(state, ids); };
  auto result = co_await run_blocking(state, std::move(job));
  co_return result;
}

}  // namespace vosh_daemon::api
