#pragma once

// Unwiring and rewiring every tool at once: reset, pause (remember the wired
// tools in "paused.json", then reset) and resume (reconnect them).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame.hpp"

namespace vosh_daemon::api {

using vosh_core::ipc::ResetSummary;
using vosh_core::ipc::ResumeSummary;

inline constexpr std::string_view PAUSE_FILE_NAME = "paused.json";

struct PausedState {
  std::vector<std::string> tool_ids;
  std::string paused_at;  // RFC 3339 with "+00:00"
};

// Pretty JSON, tool_ids first, no final newline.
vosh_core::Result<std::string> render_paused_state(const PausedState& state);
// Both members required, unknown ones ignored, a repeated one refused.
vosh_core::JsonResult<PausedState> read_paused_state(std::string_view text);

// Whether the pause file exists (an unresolvable home counts as not paused).
bool is_paused();

// Blocking jobs (run them on the blocking pool).
// Uninstalls every tool with a receipt, holding the manifest mutex throughout.
ApiResult<ResetSummary> reset_inner(const ControlState& state);
ApiResult<ResetSummary> pause_job(const ControlState& state);
ApiResult<ResumeSummary> resume_job(const ControlState& state);

asio::awaitable<ApiResult<ResetSummary>> post_tools_reset(ControlState state);
asio::awaitable<ApiResult<ResetSummary>> post_proxy_pause(ControlState state);
asio::awaitable<ApiResult<ResumeSummary>> post_proxy_resume(ControlState state);

}  // namespace vosh_daemon::api
