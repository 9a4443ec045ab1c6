#pragma once

// Connecting several tools in one request, all or nothing: preflight copies
// of every file first, installs in request order, and on the first failure
// every tool of the batch is put back as it was, newest first.

#include <cstddef>
#include <string>
#include <vector>

#include "api/frame.hpp"

namespace vosh_daemon::api {

using vosh_core::ipc::ConnectBatchRequest;
using vosh_core::ipc::ConnectBatchResult;

inline constexpr std::size_t MAX_BATCH_TOOLS = 32;

// The handler's checks, in order: a non-empty list, at most MAX_BATCH_TOOLS,
// then per id a registered connector and no repeat.
ApiResult<void> validate_batch(const ControlState& state, const std::vector<std::string>& ids);

// Blocking: the whole batch with its rollback. The ids must be validated.
ApiResult<ConnectBatchResult> connect_batch(const ControlState& state,
                                            const std::vector<std::string>& ids);

asio::awaitable<ApiResult<ConnectBatchResult>> post_tools_connect_batch(
    ControlState state, ConnectBatchRequest request);

}  // namespace vosh_daemon::api
