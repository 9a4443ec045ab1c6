/*
 * Builds the handle bundle that daemon code copies around, and reads a displayable tail of the API
 * key from it. create() allocates every shared object once, so copies of its result share them.
 * key_tail() then reads the live config under its lock.
 */
#include "state.hpp"

#include <algorithm>
#include <thread>

#include "activity_log.hpp"
#include "diagnostics.hpp"
#include "vosh_core/error.hpp"

namespace vosh_daemon {

ControlState ControlState::create(vosh_core::ProxyConfig config,
                                  std::vector<std::unique_ptr<vosh_core::ToolConnector>> connectors,
                                  std::unique_ptr<vosh_core::ManifestStore> store,
                                  std::shared_ptr<LogBuffer> log_buffer, std::string token) {
  auto map = std::make_shared<ConnectorMap>();
  for (auto& c : connectors) {
    // Each pointer is dereferenced here, so the vector must hold no null connectors.
    auto id = c->id();
    (*map)[std::move(id)] = std::move(c);
  }
  ControlState s;
  s.started = std::chrono::steady_clock::now();
  s.ipc_token = std::make_shared<const std::string>(std::move(token));
  s.proxy_config = std::make_shared<SharedProxyConfig>();
  s.proxy_config->value = std::move(config);
  s.connectors = std::move(map);
  s.manifest_store = std::make_shared<SharedManifestStore>();
  s.manifest_store->store = std::move(store);
  s.metrics = std::make_shared<Metrics>();
  s.log_buffer = std::move(log_buffer);
  s.proxy_state = std::make_shared<SharedProxyState>();
  s.activity_log = ActivityLog::create();
  s.diagnostics = DiagnosticsCache::create();
  s.notifications = Notifications::create();
  // hardware_concurrency() may return 0 when the count is unknown; the floor gives 4 threads then,
  // and 16 cores give 16.
  s.blocking_pool =
      std::make_shared<boost::asio::thread_pool>(std::max(4u, std::thread::hardware_concurrency()));
  s.version = DAEMON_VERSION;
  return s;
}

std::optional<std::string> ControlState::key_tail() const {
  // key refers into the guarded config, so the lock must last until the result is built.
  std::shared_lock lock(proxy_config->mutex);
  const std::string& key = proxy_config->value.api_key;
  if (key.empty()) return std::nullopt;
  std::size_t start = key.size() > 4 ? key.size() - 4 : 0;
  // A tail cut inside a multi-byte character shows the broken bytes as U+FFFD.
  return vosh_core::utf8_lossy(std::string_view(key).substr(start));
}

}  // namespace vosh_daemon
