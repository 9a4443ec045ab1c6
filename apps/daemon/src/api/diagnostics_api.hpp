#pragma once

// The health report: from the one-minute cache, or freshly probed.

#include "api/frame.hpp"

namespace vosh_daemon::api {

using vosh_core::ipc::DiagnosticsReport;

asio::awaitable<ApiResult<DiagnosticsReport>> get_diagnostics(ControlState state);
asio::awaitable<ApiResult<DiagnosticsReport>> post_diagnostics_test(ControlState state);

}  // namespace vosh_daemon::api
