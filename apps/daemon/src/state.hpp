#pragma once

// The daemon's shared state. A ControlState is a bundle of shared handles:
// copying it is cheap and every copy sees the same objects. Each mutable
// member has its own lock, held for one short step and never across a
// co_await; where both are needed, release the proxy_config lock before
// taking the manifest_store mutex.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "log_buffer.hpp"
#include "notifications.hpp"
#include "vosh_core/ipc.hpp"
#include "vosh_core/records.hpp"

namespace vosh_daemon {

inline constexpr std::string_view DAEMON_VERSION = "0.3.5";

using vosh_core::ipc::ProxyState;

struct Metrics {
  std::atomic<std::uint64_t> requests_total{0};
  std::atomic<std::uint64_t> requests_ok{0};
  std::atomic<std::uint64_t> requests_err{0};
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> bytes_out{0};
  std::atomic<std::uint32_t> in_flight{0};
};

struct SharedProxyConfig {
  mutable std::shared_mutex mutex;
  vosh_core::ProxyConfig value;
};

struct SharedManifestStore {
  std::mutex mutex;  // held across an install and its manifest write
  std::unique_ptr<vosh_core::ManifestStore> store;
};

struct SharedProxyState {
  mutable std::mutex mutex;
  ProxyState value = ProxyState::Running;
};

using ConnectorMap = std::map<vosh_core::ToolId, std::unique_ptr<vosh_core::ToolConnector>>;

class ActivityLog;       // activity_log.hpp
class DiagnosticsCache;  // diagnostics.hpp

struct ControlState {
  std::string_view version = DAEMON_VERSION;
  // Readers treat a null log as "no activity log".
  std::shared_ptr<ActivityLog> activity_log;
  std::shared_ptr<const std::string> ipc_token;
  std::shared_ptr<SharedProxyConfig> proxy_config;
  std::shared_ptr<const ConnectorMap> connectors;
  std::shared_ptr<SharedManifestStore> manifest_store;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<LogBuffer> log_buffer;
  std::shared_ptr<SharedProxyState> proxy_state;
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<DiagnosticsCache> diagnostics;
  std::chrono::steady_clock::time_point started;
  // Where file-editing jobs run (see api/run_blocking).
  std::shared_ptr<boost::asio::thread_pool> blocking_pool;

  // A later connector with an id already present replaces the earlier one.
  static ControlState create(vosh_core::ProxyConfig config,
                             std::vector<std::unique_ptr<vosh_core::ToolConnector>> connectors,
                             std::unique_ptr<vosh_core::ManifestStore> store,
                             std::shared_ptr<LogBuffer> log_buffer, std::string token);

  // The last four bytes of the API key (all of a shorter key); nullopt when
  // the key is empty. Always valid UTF-8.
  std::optional<std::string> key_tail() const;
};

}  // namespace vosh_daemon
