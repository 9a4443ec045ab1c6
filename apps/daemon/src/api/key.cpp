/*
 * Handlers that read, set and clear the key held in the shared proxy config, and that flip the
 * shared proxy state between running and stopped. Reads of the config take its mutex shared and
 * changes take it exclusively, each inside a short block. The handlers that change the key build
 * their answer through key_status once that block has ended.
 */
#include "api/key.hpp"

#include <mutex>
#include <shared_mutex>

#include "vosh_core/log.hpp"
#include "vosh_core/paths.hpp"

namespace vosh_daemon::api {

namespace log = vosh_core::log;

std::string invalid_key_message() {
  return fmt::format("api key must start with '{}' and be at least 20 characters",
                     vosh_core::API_KEY_PREFIX);
}

vosh_core::Result<void> write_json(std::string& out, const ProxyStateAnswer& v) {
  vosh_core::append_json_string(out, vosh_core::ipc::to_string(v.state));
  return {};
}

// The flag is copied out under the shared lock, and the lock is gone before key_tail is called.
KeyStatus key_status(const ControlState& state) {
  bool configured = false;
  {
    std::shared_lock lock(state.proxy_config->mutex);
    configured = !state.proxy_config->value.api_key.empty();
  }
  return KeyStatus{configured, state.key_tail()};
}

ApiResult<KeyStatus> get_key(const ControlState& state) {
  return key_status(state);
}

ApiResult<KeyStatus> post_key(const ControlState& state, vosh_core::ipc::SetKeyRequest request) {
  // A refused key returns before the lock is taken, so the key already held stays in force.
  if (!vosh_core::is_well_formed_api_key(request.api_key)) {
    return std::unexpected(ApiError{invalid_key_message(), IpcErrorCode::InvalidApiKey});
  }
  {
    // key_status locks this mutex again, so the exclusive lock has to end with the block; one
    // thread must not hold both.
    std::unique_lock lock(state.proxy_config->mutex);
    state.proxy_config->value.api_key = std::move(request.api_key);
  }
  log::info(LOG_TARGET, "api key updated via /api/key");
  return key_status(state);
}

ApiResult<KeyStatus> delete_key(const ControlState& state) {
  {
    std::unique_lock lock(state.proxy_config->mutex);
    state.proxy_config->value.api_key.clear();
  }
  log::info(LOG_TARGET, "api key cleared via DELETE /api/key");
  return key_status(state);
}

namespace {
void set_proxy_state(const ControlState& state, ProxyState value) {
  std::lock_guard lock(state.proxy_state->mutex);
  state.proxy_state->value = value;
}
}  // namespace

ApiResult<ProxyStateAnswer> post_proxy_start(const ControlState& state) {
  set_proxy_state(state, ProxyState::Running);
  log::info(LOG_TARGET, "proxy start requested via /api/proxy/start");
  return ProxyStateAnswer{ProxyState::Running};
}

ApiResult<ProxyStateAnswer> post_proxy_stop(const ControlState& state) {
  set_proxy_state(state, ProxyState::Stopped);
  log::warn(LOG_TARGET, "proxy stop requested via /api/proxy/stop");
  return ProxyStateAnswer{ProxyState::Stopped};
}

}  // namespace vosh_daemon::api
