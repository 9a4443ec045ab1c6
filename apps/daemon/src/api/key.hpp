#pragma once

// The API key of the hosted service and the data plane's on/off switch. Both
// live in memory only: a key set here lasts until the process ends.

#include <string>

#include "api/frame.hpp"

namespace vosh_daemon::api {

using vosh_core::ipc::KeyStatus;

// The message of a key refused by is_well_formed_api_key.
std::string invalid_key_message();

// A ProxyState answered as a bare JSON string ("running").
struct ProxyStateAnswer {
  ProxyState state = ProxyState::Running;
};
vosh_core::Result<void> write_json(std::string& out, const ProxyStateAnswer& v);

KeyStatus key_status(const ControlState& state);

ApiResult<KeyStatus> get_key(const ControlState& state);
ApiResult<KeyStatus> post_key(const ControlState& state, vosh_core::ipc::SetKeyRequest request);
ApiResult<KeyStatus> delete_key(const ControlState& state);
ApiResult<ProxyStateAnswer> post_proxy_start(const ControlState& state);
ApiResult<ProxyStateAnswer> post_proxy_stop(const ControlState& state);

}  // namespace vosh_daemon::api
