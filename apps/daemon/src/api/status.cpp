#include "api/status.hpp"

#include <mutex>
#include <shared_mutex>

#include "activity_log.hpp"
#include "api/jobs.hpp"
#include "api/tools.hpp"
#include "http_client.hpp"

namespace vosh_daemon::api {

namespace {

// Negative zero compares equal to 0.0, so this turns it into positive zero and leaves other values
// as they are.
double normalised(double sum) {
  return sum == 0.0 ? 0.0 : sum;
}

template <class F>
double sum_of(const std::vector<ActivityEntry>& entries, F value) {
  // Negative zero is the exact identity of floating-point addition, so the first entry is taken
  // over unchanged. An empty list leaves -0.0 here, which normalised then clears.
  double sum = -0.0;
  for (const auto& e : entries) sum += value(e);
  return normalised(sum);
}

}  // namespace

// With 2000 output tokens at a cost of 0.02 the result is 2 * 0.045 - 0.02 = 0.07; at a cost of
// 0.10 it would be negative and becomes 0.
double entry_savings(const ActivityEntry& entry) {
  const double s = (static_cast<double>(entry.tokens_out) / 1000.0) * FLAGSHIP_USD_PER_1K_OUTPUT -
                   entry.summary.cost_usd;
  return s > 0 ? s : 0.0;
}

double spend_sum(const std::vector<ActivityEntry>& entries) {
  return sum_of(entries, [](const ActivityEntry& e) { return e.summary.cost_usd; });
}

// Each entry is cut off at zero before it is added, so a request that cost more than the flagship
// rate does not reduce the savings of the others.
double savings_sum(const std::vector<ActivityEntry>& entries) {
  return sum_of(entries, entry_savings);
}

DaemonStatus build_status(const ControlState& state) {
  DaemonStatus s;
  std::shared_lock config_lock(state.proxy_config->mutex);
  s.ipc_version = std::string(IPC_VERSION);
  s.daemon_version = std::string(state.version);
  s.uptime_secs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                 std::chrono::steady_clock::now() - state.started)
                                                 .count());
  s.api_key_configured = !state.proxy_config->value.api_key.empty();
  s.upstream_base = redact_url_userinfo(state.proxy_config->value.upstream_base);
  s.listen_port = state.proxy_config->value.listen_port;
  std::unique_lock state_lock(state.proxy_state->mutex);
  s.proxy_state = state.proxy_state->value;
  s.paused = is_paused();
  // The read lock goes first.
  config_lock.unlock();
  state_lock.unlock();
  return s;
}

MenuViewModel build_menu(const ControlState& state) {
  MenuViewModel m;
  m.status = build_status(state);
  m.account_email = std::nullopt;
  if (state.activity_log) {
    const auto today = state.activity_log->today_entries();
    if (auto newest = state.activity_log->most_recent()) m.last_route = newest->summary;
    m.spend_today_usd = spend_sum(today);
    m.savings_today_usd = savings_sum(today);
  }
  m.tools = collect_tool_wirings_lenient(state);
  m.unread_notifications = state.notifications ? state.notifications->unread_count() : 0;
  m.built_at = vosh_core::now_utc();
  m.paused = is_paused();
  return m;
}

// Without an activity log both lists stay empty, which gives zero sums and zero counts.
SpendSummary build_spend(const ControlState& state) {
  std::vector<ActivityEntry> today;
  std::vector<ActivityEntry> month;
  if (state.activity_log) {
    today = state.activity_log->today_entries();
    month = state.activity_log->month_entries();
  }
  SpendSummary s;
  s.today_usd = spend_sum(today);
  s.month_usd = spend_sum(month);
  s.today_count = today.size();
  s.month_count = month.size();
  s.savings_today_usd = savings_sum(today);
  s.savings_month_usd = savings_sum(month);
  s.by_tier_today = tier_slices(today);
  return s;
}

// The ids are the same four that the routing preview accepts as hints, so a change here needs a
// matching change there.
std::vector<TierInfo> tiers() {
  return {
      {"vosh-auto", "Stirrow", "Vosh picks the right model per request. Recommended.", true},
      {"vosh-fast", "Zipwell",
       "Fastest and cheapest \u2014 Haiku 4.5, Gemini Flash, DeepSeek mini.", false},
      {"vosh-standard", "Tarrabel",
       "Balanced cost and quality \u2014 Sonnet 4.6, Gemini Pro, GPT-5 mini.", false},
      {"vosh-reasoning", "Pondrel",
       "Best quality, slower and pricier \u2014 Opus 4.7, GPT-5, Gemini 2.5 Pro.", false},
  };
}

ApiResult<DaemonStatus> get_status(const ControlState& state) {
  return build_status(state);
}

// Each counter is loaded on its own, so requests finishing in between can leave the numbers
// slightly out of step with each other.
ApiResult<DaemonMetrics> get_metrics(const ControlState& state) {
  const Metrics& c = *state.metrics;
  return DaemonMetrics{c.requests_total.load(), c.requests_ok.load(), c.requests_err.load(),
                       c.bytes_in.load(),       c.bytes_out.load(),   c.in_flight.load()};
}

asio::awaitable<ApiResult<MenuViewModel>> get_menu(ControlState state) {
  // The tool list reads tool files and may wait on the manifest mutex.
  // A named job: g++ 12 destroys a lambda temporary inside co_await twice.
  auto job = [state]() -> ApiResult<MenuViewModel> { return build_menu(state); };
  auto menu = co_await run_blocking(state, std::move(job));
  co_return menu;
}

ApiResult<SpendSummary> get_spend(const ControlState& state) {
  return build_spend(state);
}

ApiResult<std::vector<TierInfo>> get_tiers() {
  return tiers();
}

}  // namespace vosh_daemon::api
