/*
 * Defines the records passed between the two sides, together with the overloads that turn them
 * into JSON text and the readers for those that come back in. The records are plain data: larger
 * ones hold smaller ones by value, and defaults give a usable starting state. `to_json` starts an
 * empty string and calls the `write_json` overload for its argument; a vector goes through the
 * list template, which calls the overload for each element. A failure at any depth travels up as
 * the Result.
 */
#pragma once

// The JSON bodies exchanged between the control API and the desktop
// application. Members are declared in wire order; every writer appends
// compact JSON and fails only for a path that is not valid UTF-8, in which
// case it appends nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vosh_core/error.hpp"
#include "vosh_core/json.hpp"
#include "vosh_core/records.hpp"
#include "vosh_core/time.hpp"

namespace vosh_core::ipc {

enum class ProxyState { Running, Stopped, Restarting };

// Not parallel to VoshError::Kind, so map by name and do not cast. Kind::ToolNotFound has index 2,
// which here is BackupMissing, and kinds such as Io and ConfigParse have no code of their own.
enum class IpcErrorCode {
  ToolNotFound,
  InvalidApiKey,
  BackupMissing,
  Drift,
  ManifestCorrupt,
  Internal,
  BadRequest,
  Unauthorized,
  Busy
};

enum class NotificationKind {
  DriftDetected,
  BudgetWarning,
  UpdateAvailable,
  SavingsMilestone,
  Info,
  Error
};

std::string_view to_string(ProxyState s);
std::string_view to_string(IpcErrorCode c);
std::string_view to_string(NotificationKind k);
// The HTTP status the control API answers with for a code.
unsigned http_status(IpcErrorCode c);

// `ts` is text here, unlike the UtcTime used by the activity and notification records.
struct LogLine {
  std::string ts;
  std::string level;
  std::string message;
  bool operator==(const LogLine&) const = default;
};

struct LogTail {
  std::vector<LogLine> lines;
  bool truncated = false;
};

struct IpcError {
  // An error whose code is not set counts as an internal one.
  IpcErrorCode code = IpcErrorCode::Internal;
  std::string message;
};

// Has room for a tail of the key but not for the key itself; the whole key travels in
// SetKeyRequest.
struct KeyStatus {
  bool configured = false;
  std::optional<std::string> key_tail;
};

struct DaemonStatus {
  std::string ipc_version;
  std::string daemon_version;
  std::uint64_t uptime_secs = 0;
  bool api_key_configured = false;
  std::string upstream_base;
  std::uint16_t listen_port = 0;
  // `proxy_state` and `paused` are separate facts: the defaults already describe a running proxy
  // that is not paused, and setting one leaves the other alone.
  ProxyState proxy_state = ProxyState::Running;
  bool paused = false;
};

struct DaemonMetrics {
  std::uint64_t requests_total = 0;
  std::uint64_t requests_ok = 0;
  std::uint64_t requests_err = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint32_t in_flight = 0;
};

// `id` stands apart from the optional descriptor, so a tool can be named and given a status even
// when there is no descriptor for it.
struct ToolWiring {
  std::optional<ToolDescriptor> descriptor;
  ToolId id;
  ToolStatus status = ToolStatus::Unconfigured;
  std::optional<InstallReceipt> receipt;
};

struct DisconnectResult {
  ToolId tool;
  bool restored_from_backup = false;
};

struct ResetFailure {
  ToolId tool;
  std::string reason;
};

// Written exactly like ResetFailure.
struct BatchInstallFailure {
  // The members match ResetFailure, but the distinct type selects its own `write_json` overload.
  ToolId tool;
  std::string reason;
};

// Two lists let a partly successful reset report what was disconnected along with what failed and
// why.
struct ResetSummary {
  std::vector<DisconnectResult> disconnected;
  std::vector<ResetFailure> failed;
};

struct ResumeSummary {
  std::vector<std::string> connected;
  std::vector<ResetFailure> failed;
};

// There is room for a single install failure, whereas undoing the earlier installs can fail for
// several tools and so has a list. `preflight_path` is a path, so a name that is not valid UTF-8
// makes writing this record fail.
struct ConnectBatchResult {
  std::vector<InstallReceipt> installed;
  std::optional<BatchInstallFailure> failed;
  std::vector<std::string> rolled_back;
  std::vector<ResetFailure> rollback_failures;
  std::filesystem::path preflight_path;
};

struct AckAllResult {
  std::uint32_t acknowledged = 0;
};

struct TierInfo {
  std::string id;
  std::string label;
  std::string description;
  bool recommended = false;
};

struct ActivityEntrySummary {
  std::string id;
  std::optional<std::string> tool_id;
  std::string model_used;
  std::string tier_used;
  double cost_usd = 0;
  std::uint32_t latency_ms = 0;
  UtcTime ts{};
};

struct ActivityEntry {
  ActivityEntrySummary summary;
  std::uint32_t tokens_in = 0;
  std::uint32_t tokens_out = 0;
  std::uint16_t status_code = 0;
  std::optional<std::string> error_message;
};

// Builds on the smaller records by containment: the id of a detail is at `entry.summary.id`. The
// optional confidence keeps "no value" apart from a confidence of zero.
struct ActivityDetail {
  ActivityEntry entry;
  std::optional<std::string> classifier_category;
  std::optional<double> classifier_confidence;
  std::vector<std::string> engines_applied;
  std::vector<std::string> candidates_considered;
  std::optional<std::string> rationale;
  double cost_vs_flagship_usd = 0;
  std::optional<std::string> baseline_flagship_model;
};

struct TierSlice {
  std::string tier;
  std::uint64_t count = 0;
  double spend_usd = 0;
  double fraction = 0;
};

struct SpendSummary {
  double today_usd = 0;
  double month_usd = 0;
  std::uint64_t today_count = 0;
  std::uint64_t month_count = 0;
  double savings_today_usd = 0;
  double savings_month_usd = 0;
  std::vector<TierSlice> by_tier_today;
};

// `paused` exists here and again inside `status`. The type does not tie the two together, so code
// that fills this record has to set both.
struct MenuViewModel {
  DaemonStatus status;
  std::optional<std::string> account_email;
  double spend_today_usd = 0;
  double savings_today_usd = 0;
  std::vector<ToolWiring> tools;
  std::optional<ActivityEntrySummary> last_route;
  std::uint32_t unread_notifications = 0;
  UtcTime built_at{};
  bool paused = false;
};

struct ToolHealthRow {
  ToolId tool;
  bool wired = false;
  bool drift_detected = false;
  std::optional<UtcTime> last_request_ts;
  std::optional<std::string> last_request_outcome;
};

// The optional members separate "no result" from a result: an empty `upstream_tls_valid` is not
// the same as false, nor an empty latency the same as 0 ms.
struct DiagnosticsReport {
  std::uint64_t daemon_uptime_secs = 0;
  bool upstream_reachable = false;
  std::optional<std::uint32_t> upstream_latency_ms;
  std::optional<bool> upstream_tls_valid;
  std::vector<ToolHealthRow> tools_health;
  std::vector<LogLine> recent_errors;
  UtcTime generated_at{};
};

struct NotificationEntry {
  std::string id;
  NotificationKind kind = NotificationKind::Info;
  std::string title;
  std::string body;
  UtcTime created_at{};
  bool read = false;
  std::optional<std::string> deep_link;
};

// Request records, read as well as written.

struct SetKeyRequest {
  std::string api_key;
  bool operator==(const SetKeyRequest&) const = default;
};

struct ConnectBatchRequest {
  std::vector<std::string> tool_ids;
  bool operator==(const ConnectBatchRequest&) const = default;
};

struct RoutingPreviewRequest {
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::optional<std::string> tier_hint;
  bool operator==(const RoutingPreviewRequest&) const = default;
};

// Arrives as an answer but is read like the requests, hence the equality. That comparison is exact
// for the floating-point members, and a NaN makes two records unequal.
struct RoutingPreview {
  std::string would_route_to_tier;
  std::string would_route_to_model;
  std::optional<std::string> classifier_category;
  std::optional<double> classifier_confidence;
  std::optional<double> estimated_cost_usd;
  std::string rationale;
  bool fallback_used = false;
  bool operator==(const RoutingPreview&) const = default;
};

// Writers.
using vosh_core::write_json;
// Declaring these overloads would hide the outer namespace's `write_json` from ordinary lookup in
// this one. The using-declaration above puts both sets side by side, so the templates below can
// reach either.
Result<void> write_json(std::string& out, const LogLine& v);
Result<void> write_json(std::string& out, const LogTail& v);
Result<void> write_json(std::string& out, const IpcError& v);
Result<void> write_json(std::string& out, const KeyStatus& v);
Result<void> write_json(std::string& out, const DaemonStatus& v);
Result<void> write_json(std::string& out, const DaemonMetrics& v);
Result<void> write_json(std::string& out, const ToolWiring& v);
Result<void> write_json(std::string& out, const DisconnectResult& v);
Result<void> write_json(std::string& out, const ResetFailure& v);
Result<void> write_json(std::string& out, const BatchInstallFailure& v);
Result<void> write_json(std::string& out, const ResetSummary& v);
Result<void> write_json(std::string& out, const ResumeSummary& v);
Result<void> write_json(std::string& out, const ConnectBatchResult& v);
Result<void> write_json(std::string& out, const AckAllResult& v);
Result<void> write_json(std::string& out, const TierInfo& v);
Result<void> write_json(std::string& out, const ActivityEntrySummary& v);
Result<void> write_json(std::string& out, const ActivityEntry& v);
Result<void> write_json(std::string& out, const ActivityDetail& v);
Result<void> write_json(std::string& out, const TierSlice& v);
Result<void> write_json(std::string& out, const SpendSummary& v);
Result<void> write_json(std::string& out, const MenuViewModel& v);
Result<void> write_json(std::string& out, const ToolHealthRow& v);
Result<void> write_json(std::string& out, const DiagnosticsReport& v);
Result<void> write_json(std::string& out, const NotificationEntry& v);
// The records below have both a writer and a reader, so one can be written, read back and compared
// with `==`.
Result<void> write_json(std::string& out, const SetKeyRequest& v);
Result<void> write_json(std::string& out, const ConnectBatchRequest& v);
Result<void> write_json(std::string& out, const RoutingPreviewRequest& v);
Result<void> write_json(std::string& out, const RoutingPreview& v);

// A list of records as a JSON array (a list answer of the control API).
template <class T>
Result<void> write_json(std::string& out, const std::vector<T>& items) {
  // Remembers where this list begins so that a failure can undo just the list. With 5 bytes
  // already in `out`, a bad second element cuts it back to 5, removing the bracket and the first
  // element but not the caller's text.
  const auto mark = out.size();
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The comma goes before each element except the first, so an empty list comes out as "[]".
    if (i != 0) out += ',';
    if (auto r = write_json(out, items[i]); !r) {
      out.resize(mark);
      return r;
    }
  }
  out += ']';
  return {};
}

// The compact JSON text of one record (or list of records).
template <class T>
Result<std::string> to_json(const T& v) {
  std::string out;
  // On failure the macro returns the error from this function and the local string is dropped, so
  // the caller gets either complete text or an error.
  VOSH_TRY_VOID(write_json(out, v));
  return out;
}

// Readers of the request records and of the hosted service's preview answer.
// A Syntax fault is malformed JSON; a Data fault is well-formed JSON that does
// not fit the record.
JsonResult<SetKeyRequest> read_set_key_request(std::string_view text);
JsonResult<ConnectBatchRequest> read_connect_batch_request(std::string_view text);
JsonResult<RoutingPreviewRequest> read_routing_preview_request(std::string_view text);
// Returns the decoded answer by value; its `fallback_used` starts as false and its optional
// members start empty.
JsonResult<RoutingPreview> read_routing_preview(std::string_view text);

}  // namespace vosh_core::ipc
