#pragma once

// Single-tool operations: listing, detection, connect and disconnect.

#include <string>
#include <vector>

#include "api/frame.hpp"

namespace vosh_daemon::api {

using vosh_core::InstallReceipt;
using vosh_core::ToolDescriptor;
using vosh_core::ToolId;
using vosh_core::ipc::DisconnectResult;
using vosh_core::ipc::ToolWiring;

// Every tool that detection finds, in byte order of the ids, with its status
// and its receipt. The first manifest, detect or status error fails it.
ApiResult<std::vector<ToolWiring>> list_tool_wirings(const ControlState& state);
// The same walk, never failing: an unreadable manifest counts as empty, a
// tool whose detection fails is left out, a failed status is unconfigured.
std::vector<ToolWiring> collect_tool_wirings_lenient(const ControlState& state);
// Every tool found, in byte order; a failed detection is logged and skipped.
std::vector<ToolDescriptor> detect_tools(const ControlState& state);

// Installs the tool and records its receipt, all under the manifest mutex.
// Blocking: run it on the blocking pool.
ApiResult<InstallReceipt> connect_one(const ControlState& state, const ToolId& id);
// Uninstalls the tool when it has a receipt and drops the receipt; true when
// it uninstalled. Blocking.
ApiResult<bool> disconnect_one(const ControlState& state, const ToolId& id);

// The receipt as answers show it: a user and password in its base URL (a
// tool wired to the hosted service itself) as "***". The stored receipt keeps
// them, since the tool's file does.
InstallReceipt shown_receipt(InstallReceipt receipt);

// Handlers. Listing and detection take the manifest mutex or read tool
// files, so they too run on the blocking pool rather than behind a wiring job
// on a worker thread.
asio::awaitable<ApiResult<std::vector<ToolWiring>>> get_tools(ControlState state);
asio::awaitable<ApiResult<std::vector<ToolDescriptor>>> post_tools_detect(ControlState state);
asio::awaitable<ApiResult<InstallReceipt>> post_tool_connect(ControlState state, std::string id);
asio::awaitable<ApiResult<DisconnectResult>> post_tool_disconnect(ControlState state,
                                                                  std::string id);

}  // namespace vosh_daemon::api
