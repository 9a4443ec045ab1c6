#include "diagnostics.hpp"

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <variant>

#include "activity_log.hpp"
#include "log_buffer.hpp"

namespace vosh_daemon {

namespace asio = boost::asio;
namespace ipc = vosh_core::ipc;

void DiagnosticsCache::store_at(ipc::DiagnosticsReport report, Clock::time_point stored) {
  std::lock_guard lock(mu_);
  report_ = std::move(report);
  stored_ = stored;
}

std::optional<ipc::DiagnosticsReport> DiagnosticsCache::get_fresh_at(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!report_) return std::nullopt;
  // The cast drops the fraction, so a report aged 59.9 s counts as 59 and is still handed out,
  // while one aged 60.0 s is not. A stale report stays in memory until the next store replaces it.
  const auto whole_secs = std::chrono::duration_cast<std::chrono::seconds>(now - stored_).count();
  if (whole_secs >= 60) return std::nullopt;
  return report_;
}

namespace diagnostics {

std::string probe_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}/health", base_url);
}

asio::awaitable<ProbeResult> ping_upstream(HttpClient& client, std::string base_url) {
  using namespace asio::experimental::awaitable_operators;
  const auto started = std::chrono::steady_clock::now();
  HttpRequest req;
  req.method = "HEAD";
  req.url = probe_url(base_url);
  // The client's own limits back up the overall one below.
  req.connect_timeout = PROBE_LIMIT;
  req.read_timeout = PROBE_LIMIT;

  asio::steady_timer limit(co_await asio::this_coro::executor, PROBE_LIMIT);
  // Whichever side ends first cancels the other, so index 0 means the request finished, well or
  // badly, within the limit.
  auto outcome = co_await (client.send(std::move(req)) || limit.async_wait(asio::use_awaitable));
  if (outcome.index() != 0) co_return ProbeResult{};  // the time limit won
  auto& sent = std::get<0>(outcome);
  if (!sent) co_return ProbeResult{};

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  ProbeResult r;
  r.reachable = true;
  r.latency_ms = ms <= 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(ms, max));
  // An https answer can only arrive after HttpClient's handshake has checked the certificate, so
  // the scheme of the base URL settles this.
  r.tls = base_url.starts_with("https://");
  co_return r;
}

std::string request_outcome(const ipc::ActivityEntry& entry) {
  // The status decides first: a 204 that carries an error message is still "ok", and a 502 without
  // one becomes "error: status 502".
  if (entry.status_code >= 200 && entry.status_code <= 299) return "ok";
  if (entry.error_message) return fmt::format("error: {}", *entry.error_message);
  return fmt::format("error: status {}", entry.status_code);
}

std::vector<ipc::ToolHealthRow> compile_tools_health(const ControlState& state) {
  std::map<std::string, std::vector<std::filesystem::path>> written;
  vosh_core::Result<vosh_core::Manifest> manifest =
      [&]() -> vosh_core::Result<vosh_core::Manifest> {
    std::lock_guard lock(state.manifest_store->mutex);
    if (auto w = state.manifest_store->store->written_files()) written = std::move(*w);
    return state.manifest_store->store->read();
  }();
  if (!manifest) return {};

  std::vector<std::pair<std::string, const vosh_core::ToolConnector*>> by_id;
  for (const auto& [id, connector] : *state.connectors)
    by_id.emplace_back(id.str(), connector.get());
  // Byte order of the ids, whatever order the map keeps.
  std::sort(by_id.begin(), by_id.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<ipc::ToolHealthRow> rows;
  rows.reserve(by_id.size());
  for (const auto& [id, connector] : by_id) {
    std::optional<vosh_core::InstallReceipt> receipt;
    const auto found = manifest->tools.find(id);
    if (found != manifest->tools.end()) receipt = found->second;

    ipc::ToolHealthRow row;
    row.tool = vosh_core::ToolId(id);
    const auto files = written.find(id);
    const auto status = connector->status_of_written(
        receipt, files == written.end() ? std::vector<std::filesystem::path>{} : files->second);
    if (status && *status == vosh_core::ToolStatus::Routed) {
      row.wired = true;
    } else if (status && *status == vosh_core::ToolStatus::Drifted) {
      row.wired = true;
      row.drift_detected = true;
    }
    if (state.activity_log) {
      if (auto last = state.activity_log->last_for_tool(id)) {
        row.last_request_ts = last->summary.ts;
        row.last_request_outcome = request_outcome(*last);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<ipc::LogLine> recent_errors(const std::vector<ipc::LogLine>& lines) {
  std::vector<ipc::LogLine> kept;
  // Walking from the newest end lets the scan stop early: of 30 errors, numbers 30 down to 11 are
  // kept, and the reversal below returns them as 11 to 30.
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < MAX_RECENT_ERRORS; ++it) {
    if (it->level == "ERROR") kept.push_back(*it);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

asio::awaitable<ipc::DiagnosticsReport> run(ControlState state, HttpClient& client) {
  ipc::DiagnosticsReport report;
  report.daemon_uptime_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::steady_clock::now() - state.started)
                                     .count());
  // The base is copied out so that the shared lock is released before the co_await; a mutex must
  // not stay locked while a coroutine is suspended, since it may resume on another thread.
  std::string base;
  {
    std::shared_lock lock(state.proxy_config->mutex);
    base = state.proxy_config->value.upstream_base;
  }
  const ProbeResult probe = co_await ping_upstream(client, std::move(base));
  report.upstream_reachable = probe.reachable;
  report.upstream_latency_ms = probe.latency_ms;
  report.upstream_tls_valid = probe.tls;
  report.tools_health = compile_tools_health(state);
  if (state.log_buffer) {
    report.recent_errors = recent_errors(state.log_buffer->tail(ERROR_SCAN_LINES).lines);
  }
  report.generated_at = vosh_core::now_utc();
  co_return report;
}

}  // namespace diagnostics
}  // namespace vosh_daemon
