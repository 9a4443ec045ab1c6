#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http_client.hpp"
#include "state.hpp"
#include "vosh_core/ipc.hpp"

namespace vosh_daemon {

// The last diagnostics report, handed out for a minute after it was stored.
class DiagnosticsCache {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<DiagnosticsCache> create() { return std::make_shared<DiagnosticsCache>(); }

  void store(vosh_core::ipc::DiagnosticsReport report) {
    store_at(std::move(report), Clock::now());
  }
  std::optional<vosh_core::ipc::DiagnosticsReport> get_fresh() const {
    return get_fresh_at(Clock::now());
  }

  void store_at(vosh_core::ipc::DiagnosticsReport report, Clock::time_point stored);
  // Fresh while fewer than 60 whole seconds have passed since the store.
  std::optional<vosh_core::ipc::DiagnosticsReport> get_fresh_at(Clock::time_point now) const;

 private:
  mutable std::mutex mu_;
  std::optional<vosh_core::ipc::DiagnosticsReport> report_;
  Clock::time_point stored_{};
};

namespace diagnostics {

inline constexpr std::chrono::seconds PROBE_LIMIT{5};
inline constexpr std::size_t ERROR_SCAN_LINES = 500;
inline constexpr std::size_t MAX_RECENT_ERRORS = 20;

struct ProbeResult {
  bool reachable = false;
  std::optional<std::uint32_t> latency_ms;  // none exactly when unreachable
  std::optional<bool> tls;                  // none exactly when unreachable
};

// "{base without trailing slashes}/health".
std::string probe_url(std::string_view base_url);

// A HEAD of the health URL within PROBE_LIMIT; any HTTP answer counts as
// reachable. Never fails.
boost::asio::awaitable<ProbeResult> ping_upstream(HttpClient& client, std::string base_url);

// One row per connector in ascending id order; none when the manifest
// cannot be read. Blocking: the connectors read the tools' files.
std::vector<vosh_core::ipc::ToolHealthRow> compile_tools_health(const ControlState& state);

// The newest MAX_RECENT_ERRORS lines of level "ERROR" among `lines`
// (oldest first), returned oldest first.
std::vector<vosh_core::ipc::LogLine> recent_errors(
    const std::vector<vosh_core::ipc::LogLine>& lines);

// The outcome text of a tool's last request.
std::string request_outcome(const vosh_core::ipc::ActivityEntry& entry);

// Builds a full report. Never fails.
boost::asio::awaitable<vosh_core::ipc::DiagnosticsReport> run(ControlState state,
                                                              HttpClient& client);

}  // namespace diagnostics
}  // namespace vosh_daemon
