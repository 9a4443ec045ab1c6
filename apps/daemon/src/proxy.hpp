#pragma once

// The data-plane handler: forwards a tool's model request to the hosted service with the
// user's key and relays the answer as it streams.

#include <chrono>
#include <cstddef>
#include <semaphore>
#include <string_view>

#include "router.hpp"
#include "server.hpp"

namespace vosh_daemon {

inline constexpr std::ptrdiff_t DATA_PLANE_SLOTS = 32;
using SlotSemaphore = std::counting_semaphore<DATA_PLANE_SLOTS>;

// The process-wide permits of the data plane; only ever tried, never waited for.
SlotSemaphore& data_plane_slots();

// The path appended to the upstream base URL.
std::string_view upstream_path(std::string_view path);
// Header names in lower case.
bool is_hop_by_hop(std::string_view name);
bool is_hop_by_hop_response(std::string_view name);

struct ProxyOptions {
  // Longest pause between two pieces of the tool's request body.
  std::chrono::seconds body_inactivity = BODY_READ_TIMEOUT;
};

// Serves one data-plane request (the guard has already passed it).
asio::awaitable<void> proxy(const AppState& app, Exchange& ex, const ProxyOptions& options = {});

Handler dataplane_handler(AppState app, ProxyOptions options);

}  // namespace vosh_daemon
