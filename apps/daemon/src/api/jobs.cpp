#include "api/jobs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "api/tools.hpp"
#include "vosh_core/fs.hpp"
#include "vosh_core/log.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_daemon::api {

namespace fs = std::filesystem;
namespace log = vosh_core::log;
using vosh_core::ipc::ResetFailure;

namespace {

// Used by reset for a receipt whose connector is gone; the text below is its counterpart for
// resume, where the id comes from the pause file.
constexpr std::string_view NO_CONNECTOR_FOR_ENTRY =
    "no connector registered for this manifest entry";
constexpr std::string_view NO_CONNECTOR_FOR_TOOL = "no connector registered for this tool";

ApiResult<fs::path> pause_file_path() {
  auto home = vosh_core::vosh_home();
  if (!home) return std::unexpected(ApiError::from(home.error()));
  return *home / PAUSE_FILE_NAME;
}

// Stamps the current time on each call, so paused_at tells when the file was last written, not
// when the first pause began.
vosh_core::Result<std::string> render_now(std::vector<std::string> ids) {
  return render_paused_state(
      PausedState{std::move(ids), vosh_core::format_rfc3339_offset(vosh_core::now_utc())});
}

}  // namespace

vosh_core::Result<std::string> render_paused_state(const PausedState& state) {
  try {
    // The ordered variant keeps insertion order; the default json type would sort paused_at before
    // tool_ids.
    nlohmann::ordered_json j;
    j["tool_ids"] = state.tool_ids;
    j["paused_at"] = state.paused_at;
    // dump throws on a string that is not valid UTF-8, which the catch turns into an error value.
    return j.dump(2);
  } catch (const std::exception& e) {
    return vosh_core::fail(vosh_core::VoshError::json(vosh_core::json_error_text(e)));
  }
}

vosh_core::JsonResult<PausedState> read_paused_state(std::string_view text) {
  auto doc = vosh_core::JsonDocument::parse(text);
  if (!doc) return std::unexpected(doc.error());
  PausedState out;
  // The fields refer to members of `out`, which is how the read below fills it.
  const std::array fields{vosh_core::json_field("tool_ids", out.tool_ids),
                          vosh_core::json_field("paused_at", out.paused_at)};
  if (auto r = vosh_core::read_json_record(*doc, doc->root(), "PausedState", fields); !r)
    return std::unexpected(r.error());
  return out;
}

bool is_paused() {
  auto home = vosh_core::vosh_home();
  if (!home) return false;
  struct stat st {};
  // Looks only at whether stat succeeds, not at the content: a damaged pause file still counts as
  // paused until a resume removes it.
  return ::stat((*home / PAUSE_FILE_NAME).c_str(), &st) == 0;
}

ApiResult<ResetSummary> reset_inner(const ControlState& state) {
  std::lock_guard lock(state.manifest_store->mutex);
  vosh_core::ManifestStore& store = *state.manifest_store->store;
  auto manifest = store.read();
  if (!manifest) return std::unexpected(ApiError::from(manifest.error()));

  ResetSummary summary;
  const auto receipts = manifest->tools;
  for (const auto& [id, receipt] : receipts) {
    auto it = state.connectors->find(ToolId(id));
    if (it == state.connectors->end()) {
      summary.failed.push_back(ResetFailure{ToolId(id), std::string(NO_CONNECTOR_FOR_ENTRY)});
      continue;
    }
    auto r = it->second->uninstall(receipt, store);
    if (r) {
      if (auto rest = store.restore_written(ToolId(id), receipt.config_path); !rest)
        r = std::unexpected(rest.error());
    }
    if (!r) {
      summary.failed.push_back(ResetFailure{ToolId(id), r.error().display()});
    } else {
      summary.disconnected.push_back(DisconnectResult{ToolId(id), true});
    }
  }
  // Wiring whose undo failed earlier (a full disk) and that no receipt names.
  if (auto pending = store.pending_undos(); !pending) {
    log::warn(LOG_TARGET, "could not read the undos left pending",
              {{"error", pending.error().display()}});
  } else {
    bool added = false;
    for (const auto& tool : *pending) {
      if (receipts.contains(tool.str())) continue;
      auto restored = store.restore_written(tool, {});
      if (!restored) {
        summary.failed.push_back(ResetFailure{tool, restored.error().display()});
      } else if (*restored) {
        summary.disconnected.push_back(DisconnectResult{tool, true});
      }
      added = true;
    }
    if (added) {
      auto by_tool = [](const auto& a, const auto& b) { return a.tool < b.tool; };
      std::sort(summary.disconnected.begin(), summary.disconnected.end(), by_tool);
      std::sort(summary.failed.begin(), summary.failed.end(), by_tool);
    }
  }

  auto again = store.read();
  if (!again) return std::unexpected(ApiError::from(again.error()));
  for (const auto& d : summary.disconnected) again->tools.erase(d.tool.str());
  if (auto w = store.write(*again); !w) return std::unexpected(ApiError::from(w.error()));
  return summary;
}

ApiResult<ResetSummary> pause_job(const ControlState& state) {
  // A set, so ids found in both the manifest and an earlier pause file are stored once: {a, b} and
  // {b, c} give a, b, c.
  std::set<std::string> ids;
  {
    // The lock ends with this block because reset_inner takes the same mutex itself.
    std::lock_guard lock(state.manifest_store->mutex);
    auto manifest = state.manifest_store->store->read();
    if (!manifest) return std::unexpected(ApiError::from(manifest.error()));
    for (const auto& [id, receipt] : manifest->tools) ids.insert(id);
  }
  auto path = pause_file_path();
  if (!path) return std::unexpected(path.error());

  // A second pause keeps the tools an earlier one remembered.
  if (auto bytes = vosh_core::read_capped_bytes(*path, UINT64_MAX)) {
    // An earlier file that cannot be read or parsed adds nothing, and the pause goes on with the
    // manifest's ids.
    if (auto earlier = read_paused_state(*bytes))
      ids.insert(earlier->tool_ids.begin(), earlier->tool_ids.end());
  }

  auto text = render_now(std::vector<std::string>(ids.begin(), ids.end()));
  if (!text) {
    return std::unexpected(
        ApiError::internal(fmt::format("serialize paused.json: {}", text.error().display())));
  }
  // Written before any tool is disconnected: once reset_inner erases the receipts, this file is
  // the list that resume works from. If the write fails, the tools stay connected.
  if (auto w = vosh_core::write_config_atomic(*path, *text); !w)
    return std::unexpected(ApiError::from(w.error()));
  return reset_inner(state);
}

ApiResult<ResumeSummary> resume_job(const ControlState& state) {
  auto path = pause_file_path();
  if (!path) return std::unexpected(path.error());
  // Read whole: the tools it lists are lost if it is taken as unreadable.
  auto bytes = vosh_core::read_capped_bytes(*path, UINT64_MAX);
  ResumeSummary summary;
  if (!bytes) {
    // No pause file means nothing to resume, which is answered as success with an empty summary
    // rather than as an error.
    if (vosh_core::is_not_found(bytes.error())) return summary;
    return std::unexpected(ApiError::from(bytes.error()));
  }
  auto paused = read_paused_state(*bytes);
  if (!paused) {
    log::warn(LOG_TARGET, "paused.json is unparseable; clearing it and treating as not paused",
              {{"error", paused.error().text}});
    std::error_code ec;
    // The error_code overload reports failure without throwing; the result is ignored and the
    // empty summary is returned either way.
    fs::remove(*path, ec);
    return summary;
  }

  for (const auto& id : paused->tool_ids) {
    if (!state.connectors->contains(ToolId(id))) {
      summary.failed.push_back(ResetFailure{ToolId(id), std::string(NO_CONNECTOR_FOR_TOOL)});
      continue;
    }
    // The receipt itself is not used here, only whether connecting succeeded. A failure is noted
    // and the loop moves on to the next id.
    if (auto receipt = connect_one(state, ToolId(id))) {
      summary.connected.push_back(id);
    } else {
      summary.failed.push_back(ResetFailure{ToolId(id), receipt.error().message});
    }
  }

  // Also true for an empty tool list, so a pause file that names no tools is removed as well.
  if (summary.failed.empty()) {
    std::error_code ec;
    // remove returns false without setting ec when the file is already gone, so both are tested
    // and only a real failure is logged.
    if (!fs::remove(*path, ec) && ec) {
      log::warn(LOG_TARGET, "could not delete paused.json after full resume",
                {{"error", vosh_core::VoshError::io(ec).display()}});
    }
    return summary;
  }
  // Keeps just the failures for the next resume: if b fails out of a, b and c, the new list holds
  // b alone, and is_paused() stays true while the file exists.
  std::vector<std::string> failed_ids;
  for (const auto& f : summary.failed) failed_ids.push_back(f.tool.str());
  auto text = render_now(std::move(failed_ids));
  // From here on a failure is only logged, since the summary already describes what was connected.
  // If rendering fails, the old file is left untouched.
  if (!text) {
    log::warn(LOG_TARGET, "could not serialize failed-only paused.json",
              {{"error", text.error().display()}});
  } else if (auto w = vosh_core::write_config_atomic(*path, *text); !w) {
    log::warn(LOG_TARGET, "could not rewrite paused.json with failed ids",
              {{"error", w.error().display()}});
  }
  return summary;
}

asio::awaitable<ApiResult<ResetSummary>> post_tools_reset(ControlState state) {
  // The closure holds its own copy of the state because the job may outlive the request that
  // started it.
  auto job = [state] { return reset_inner(state); };
  auto summary = co_await run_blocking(state, std::move(job));
  co_return summary;
}

asio::awaitable<ApiResult<ResetSummary>> post_proxy_pause(ControlState state) {
  auto job = [state] { return pause_job(state); };
  auto summary = co_await run_blocking(state, std::move(job));
  // Logged whenever the job itself succeeded, even if some tools failed; the failed count shows
  // that.
  if (summary) {
    log::info(LOG_TARGET, "routing paused via /api/proxy/pause",
              {{"disconnected", static_cast<std::uint64_t>(summary->disconnected.size())},
               {"failed", static_cast<std::uint64_t>(summary->failed.size())}});
  }
  co_return summary;
}

asio::awaitable<ApiResult<ResumeSummary>> post_proxy_resume(ControlState state) {
  auto job = [state] { return resume_job(state); };
  auto summary = co_await run_blocking(state, std::move(job));
  if (summary) {
    log::info(LOG_TARGET, "routing resumed via /api/proxy/resume",
              {{"connected", static_cast<std::uint64_t>(summary->connected.size())},
               {"failed", static_cast<std::uint64_t>(summary->failed.size())}});
  }
  co_return summary;
}

}  // namespace vosh_daemon::api
