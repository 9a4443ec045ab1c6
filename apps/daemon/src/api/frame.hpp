#pragma once

// The control API's router: GET /api/version in the open, every other route
// behind the bearer check. Only paths under "/api/"; no fallback of its own.

#include "router.hpp"
#include "state.hpp"

namespace vosh_daemon::api {

Router router(ControlState state);

asio::awaitable<void> get_version(const ControlState& state, Exchange& ex);

}  // namespace vosh_daemon::api
