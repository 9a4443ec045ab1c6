#include "api/tools.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "http_client.hpp"
#include "vosh_core/log.hpp"

namespace vosh_daemon::api {

namespace log = vosh_core::log;
using vosh_core::Manifest;
using vosh_core::ToolConnector;
using vosh_core::ToolStatus;

namespace {

using WrittenFiles = std::map<std::string, std::vector<std::filesystem::path>>;

// The manifest and the files each tool's connects wrote, as read under the
// manifest mutex, which is held for the reads only. Unreadable records of
// the writes leave each status to the connector's own look.
vosh_core::Result<Manifest> read_manifest(const ControlState& state, WrittenFiles& written) {
  std::lock_guard lock(state.manifest_store->mutex);
  if (auto w = state.manifest_store->store->written_files()) written = std::move(*w);
  return state.manifest_store->store->read();
}

// The walk behind both listings. The connector map is ordered by id, and
// ToolId compares its text as unsigned bytes, so iterating it is byte order.
ApiResult<std::vector<ToolWiring>> walk(const ControlState& state, bool lenient) {
  Manifest manifest;
  WrittenFiles written;
  if (auto m = read_manifest(state, written)) {
    manifest = std::move(*m);
  } else if (!lenient) {
    return std::unexpected(ApiError::from(m.error()));
  }
  std::vector<ToolWiring> out;
  for (const auto& [id, connector] : *state.connectors) {
    auto found = connector->detect();
    if (!found) {
      if (lenient) continue;
      return std::unexpected(ApiError::from(found.error()));
    }
    if (!*found) continue;
    std::optional<InstallReceipt> receipt;
    if (auto it = manifest.tools.find(id.str()); it != manifest.tools.end()) receipt = it->second;
    auto files = written.find(id.str());
    auto status = connector->status_of_written(
        receipt, files == written.end() ? std::vector<std::filesystem::path>{} : files->second);
    if (!status && !lenient) return std::unexpected(ApiError::from(status.error()));
    if (receipt) receipt = shown_receipt(std::move(*receipt));
    out.push_back(ToolWiring{std::move(**found), id, status.value_or(ToolStatus::Unconfigured),
                             std::move(receipt)});
  }
  return out;
}

// The pointer is borrowed from the connector map, which keeps ownership; null means the id is
// unknown.
const ToolConnector* find_connector(const ControlState& state, const ToolId& id) {
  auto it = state.connectors->find(id);
  return it == state.connectors->end() ? nullptr : it->second.get();
}

}  // namespace

InstallReceipt shown_receipt(InstallReceipt receipt) {
  receipt.proxy_base = redact_url_userinfo(receipt.proxy_base);
  return receipt;
}

ApiResult<std::vector<ToolWiring>> list_tool_wirings(const ControlState& state) {
  return walk(state, false);
}

std::vector<ToolWiring> collect_tool_wirings_lenient(const ControlState& state) {
  // A lenient walk has no path that returns an error, so the default merely unwraps the result.
  return walk(state, true).value_or(std::vector<ToolWiring>{});
}

// Works without the manifest and therefore takes no mutex, so it does not wait for a running
// connect or disconnect.
std::vector<ToolDescriptor> detect_tools(const ControlState& state) {
  std::vector<ToolDescriptor> out;
  for (const auto& [id, connector] : *state.connectors) {
    auto found = connector->detect();
    if (!found) {
      log::warn(LOG_TARGET, "detect failed",
                {{"tool", id.str()}, {"error", found.error().display()}});
      continue;
    }
    if (*found) out.push_back(std::move(**found));
  }
  return out;
}

ApiResult<InstallReceipt> connect_one(const ControlState& state, const ToolId& id) {
  const ToolConnector* connector = find_connector(state, id);
  if (!connector) return std::unexpected(ApiError::tool_not_found(id.str()));
  vosh_core::ProxyConfig config;
  {
    std::shared_lock lock(state.proxy_config->mutex);
    config = state.proxy_config->value;
  }

  std::lock_guard lock(state.manifest_store->mutex);
  vosh_core::ManifestStore& store = *state.manifest_store->store;
  // Only a first install is undone when its receipt cannot be recorded: a
  // re-install leaves the earlier receipt's wiring in place. An unreadable
  // manifest shows no earlier receipt.
  auto before = store.read();
  std::optional<InstallReceipt> prior;
  if (before) {
    if (auto it = before->tools.find(id.str()); it != before->tools.end()) prior = it->second;
  }
  const bool first = !prior;
  // Without its journal entry a crash part way could not be undone.
  if (auto j = store.begin_install(id, prior, std::nullopt); !j)
    return std::unexpected(ApiError::from(j.error()));
  auto close = [&](vosh_core::InstallEnd how) {
    if (auto e = store.end_install(id, how); !e)
      log::warn(LOG_TARGET, "could not close the install journal entry",
                {{"tool", id.str()}, {"error", e.error().display()}});
  };
  // An undo that fails (a full disk) keeps the journal entry, which the next
  // start, reset or disconnect finishes.
  auto undone = [&](const vosh_core::Result<bool>& restored) {
    if (restored) return vosh_core::InstallEnd::Closed;
    log::warn(LOG_TARGET, "could not undo an install that failed; left for the next start",
              {{"tool", id.str()}, {"error", restored.error().display()}});
    return vosh_core::InstallEnd::UndoPending;
  };

  auto receipt = connector->install(config, store);
  if (!receipt) {
    // A first install that failed leaves nothing of its own behind.
    close(first ? undone(store.restore_written(id, {})) : vosh_core::InstallEnd::Closed);
    return std::unexpected(ApiError::from(receipt.error()));
  }
  auto unrecorded = [&](const vosh_core::VoshError& e) -> ApiResult<InstallReceipt> {
    // Files wired without a receipt could never be disconnected.
    vosh_core::InstallEnd how = vosh_core::InstallEnd::Closed;
    if (first) {
      auto removed = connector->uninstall(*receipt, store);
      auto restored = store.restore_written(id, receipt->config_path);
      how = undone(removed ? restored : std::unexpected(removed.error()));
    }
    close(how);
    return std::unexpected(ApiError::from(e));
  };
  auto manifest = store.read();
  if (!manifest) return unrecorded(manifest.error());
  manifest->tools.insert_or_assign(id.str(), *receipt);
  if (auto written = store.write(*manifest); !written) return unrecorded(written.error());
  close(vosh_core::InstallEnd::Recorded);
  return std::move(*receipt);
}

ApiResult<bool> disconnect_one(const ControlState& state, const ToolId& id) {
  const ToolConnector* connector = find_connector(state, id);
  if (!connector) return std::unexpected(ApiError::tool_not_found(id.str()));
  std::lock_guard lock(state.manifest_store->mutex);
  vosh_core::ManifestStore& store = *state.manifest_store->store;
  auto manifest = store.read();
  if (!manifest) return std::unexpected(ApiError::from(manifest.error()));
  bool restored = false;
  // Stays empty when the tool has no receipt; restore_written then has no already handled file to
  // be told about.
  std::filesystem::path first;
  if (auto it = manifest->tools.find(id.str()); it != manifest->tools.end()) {
    InstallReceipt receipt = it->second;
    // A failure returns before the manifest is changed, so the receipt survives and the disconnect
    // can be tried again.
    if (auto r = connector->uninstall(receipt, store); !r)
      return std::unexpected(ApiError::from(r.error()));
    restored = true;
    first = receipt.config_path;
  }
  // Every other file the tool's installs wrote, also those no receipt names.
  auto rest = store.restore_written(id, first);
  if (!rest) return std::unexpected(ApiError::from(rest.error()));
  // True when either the uninstall ran or restore_written reported true, so leftovers without a
  // receipt count as well.
  restored = restored || *rest;
  // Erasing an absent id does nothing, so this also holds for a tool without a receipt. The write
  // comes after the files are dealt with.
  manifest->tools.erase(id.str());
  if (auto written = store.write(*manifest); !written)
    return std::unexpected(ApiError::from(written.error()));
  return restored;
}

// The jobs are built in ordinary functions: a closure made inside a
// co_await expression is relocated bytewise by g++ 12.
namespace {

asio::awaitable<ApiResult<InstallReceipt>> connect_job(const ControlState& state, ToolId tool) {
  // The closure owns copies of the state and the id, because it runs on another thread and must
  // not depend on the caller's variables.
  return run_blocking(state, [state, tool = std::move(tool)] { return connect_one(state, tool); });
}

asio::awaitable<ApiResult<bool>> disconnect_job(const ControlState& state, ToolId tool) {
  return run_blocking(state,
                      [state, tool = std::move(tool)] { return disconnect_one(state, tool); });
}

}  // namespace

asio::awaitable<ApiResult<std::vector<ToolWiring>>> get_tools(ControlState state) {
  return run_blocking(state, [state] { return list_tool_wirings(state); });
}

asio::awaitable<ApiResult<std::vector<ToolDescriptor>>> post_tools_detect(ControlState state) {
  return run_blocking(
      state, [state]() -> ApiResult<std::vector<ToolDescriptor>> { return detect_tools(state); });
}

asio::awaitable<ApiResult<InstallReceipt>> post_tool_connect(ControlState state, std::string id) {
  ToolId tool(id);
  if (!find_connector(state, tool)) co_return std::unexpected(ApiError::tool_not_found(id));
  auto receipt = co_await connect_job(state, std::move(tool));
  if (!receipt) co_return receipt;
  log::info(LOG_TARGET, fmt::format("tool wired via /api/tools/{}/connect", id), {{"tool", id}});
  co_return shown_receipt(std::move(*receipt));
}

asio::awaitable<ApiResult<DisconnectResult>> post_tool_disconnect(ControlState state,
                                                                  std::string id) {
  ToolId tool(id);
  if (!find_connector(state, tool)) co_return std::unexpected(ApiError::tool_not_found(id));
  // Passed as a copy, because the same id goes into the answer.
  auto restored = co_await disconnect_job(state, tool);
  if (!restored) co_return std::unexpected(std::move(restored).error());
  log::info(LOG_TARGET, fmt::format("tool unwired via /api/tools/{}/disconnect", id),
            {{"tool", id}, {"restored", *restored}});
  co_return DisconnectResult{std::move(tool), *restored};
}

}  // namespace vosh_daemon::api
