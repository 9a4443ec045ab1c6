/*
 * Turns IPC records into JSON text appended to a string the caller owns, and maps their enums to
 * words and HTTP statuses. A record writes its members through a JsonObjectWriter; a nested record
 * or list is written by passing the string that key() returns to another writer, so the text grows
 * strictly from left to right. Members appear in the order of the calls, and an empty optional
 * appears as null rather than being left out. Failures travel up as Results, and three composite
 * records run inside guarded so that a failure also takes back their text.
 */
#include "vosh_core/ipc.hpp"

namespace vosh_core::ipc {

namespace {

// Runs a writer and takes back what it appended when it fails, so a failed
// record never leaves half a text behind.
template <class F>
Result<void> guarded(std::string& out, F&& body) {
  // Only the length is kept, because the string may already hold the start of an enclosing record.
  // If out is {"tools": (9 characters) and the body fails after adding 40 more, out is cut back to
  // those 9. Guards can nest, each cutting back to its own mark.
  const auto mark = out.size();
  Result<void> r = body();
  if (!r) out.resize(mark);
  return r;
}

template <class T>
Result<void> list(std::string& out, const std::vector<T>& items) {
  return write_json(out, items);
}

// An empty optional still has to produce something: key() has already written the name and colon,
// and without the literal null the object would be malformed.
template <class T>
Result<void> optional_record(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
    return {};
  }
  return write_json(out, *v);
}

// Records without paths cannot fail.
template <class F>
Result<void> infallible(std::string& out, F&& fill) {
  // What fill does is not checked and success is returned regardless, so fill may use only writer
  // calls that report no failure. A member written with path() needs a writer that passes its
  // Result on.
  JsonObjectWriter w(out);
  fill(w);
  w.finish();
  return {};
}

}  // namespace

std::string_view to_string(ProxyState s) {
  switch (s) {
    case ProxyState::Running:
      return "running";
    case ProxyState::Stopped:
      return "stopped";
    case ProxyState::Restarting:
      return "restarting";
  }
  return "running";
}

// The IpcError writer puts this word into its code member, so changing a word changes the JSON. A
// value matching no case becomes "internal", in line with the 500 that http_status gives it.
std::string_view to_string(IpcErrorCode c) {
  switch (c) {
    case IpcErrorCode::ToolNotFound:
      return "tool_not_found";
    case IpcErrorCode::InvalidApiKey:
      return "invalid_api_key";
    case IpcErrorCode::BackupMissing:
      return "backup_missing";
    case IpcErrorCode::Drift:
      return "drift";
    case IpcErrorCode::ManifestCorrupt:
      return "manifest_corrupt";
    case IpcErrorCode::Internal:
      return "internal";
    case IpcErrorCode::BadRequest:
      return "bad_request";
    case IpcErrorCode::Unauthorized:
      return "unauthorized";
    case IpcErrorCode::Busy:
      return "busy";
  }
  return "internal";
}

// The status alone does not identify the error: 409 covers both a missing backup and drift, and
// 400 both a bad request and an invalid API key. 401 is given for Unauthorized only.
unsigned http_status(IpcErrorCode c) {
  switch (c) {
    case IpcErrorCode::ToolNotFound:
      return 404;
    case IpcErrorCode::InvalidApiKey:
    case IpcErrorCode::BadRequest:
      return 400;
    case IpcErrorCode::BackupMissing:
    case IpcErrorCode::Drift:
      return 409;
    case IpcErrorCode::ManifestCorrupt:
    case IpcErrorCode::Internal:
      return 500;
    case IpcErrorCode::Unauthorized:
      return 401;
    case IpcErrorCode::Busy:
      return 503;
  }
  return 500;
}

std::string_view to_string(NotificationKind k) {
  switch (k) {
    case NotificationKind::DriftDetected:
      return "drift_detected";
    case NotificationKind::BudgetWarning:
      return "budget_warning";
    case NotificationKind::UpdateAvailable:
      return "update_available";
    case NotificationKind::SavingsMilestone:
      return "savings_milestone";
    case NotificationKind::Info:
      return "info";
    case NotificationKind::Error:
      return "error";
  }
  return "info";
}

Result<void> write_json(std::string& out, const LogLine& v) {
  return infallible(out, [&](JsonObjectWriter& w) {
    w.str("ts", v.ts).str("level", v.level).str("message", v.message);
  });
}

Result<void> write_json(std::string& out, const LogTail& v) {
  JsonObjectWriter w(out);
  // key() returns the same string that w writes to, already ending in the colon, so the array
  // lands in the right place only if list runs before w is used for another member.
  VOSH_TRY_VOID(list(w.key("lines"), v.lines));
  w.boolean("truncated", v.truncated);
  w.finish();
  return {};
}

Result<void> write_json(std::string& out, const IpcError& v) {
  return infallible(out, [&](JsonObjectWriter& w) {
    w.str("code", to_string(v.code)).str("message", v.message);
  });
}

Result<void> write_json(std::string& out, const KeyStatus& v) {
  return infallible(out, [&](JsonObjectWriter& w) {
    w.boolean("configured", v.configured).opt_str("key_tail", v.key_tail);
  });
}

Result<void> write_json(std::string& out, const DaemonStatus& v) {
  return infallible(out, [&](JsonObjectWriter& w) {
    w.str("ipc_version", v.ipc_version).str("daemon_version", v.daemon_version);
    w.u64("uptime_secs", v.uptime_secs).boolean("api_key_configured", v.api_key_configured);
    w.str("upstream_base", v.upstream_base).u64("listen_port", v.listen_port);
    w.str("proxy_state", to_string(v.proxy_state)).boolean("paused", v.paused);
  });
}

Result<void> write_json(std::string& out, const DaemonMetrics& v) {
  return infallible(out, [&](JsonObjectWriter& w) {
    w.u64("requests_total", v.requests_total).u64("requests_ok", v.requests_ok);
    w.u64("requests_err", v.requests_err).u64("bytes_in", v.bytes_in);
    w.u64("bytes_out", v.bytes_out).u64("in_flight", v.in_flight);
  });
}

Result<void> write_json(std::string& out, const ToolWiring& v) {
  // The receipt is written after the descriptor, id and status, so a failure there would leave
  // most of an object in the string; guarded removes all of it.
  return guarded(out, [&]() -> Result<void> {
    JsonObjectWriter w(out);
    VOSH_TRY_VOID(optional_record(w.key("descriptor"), v.descriptor));
    // The qualified name picks the status text function of the enclosing namespace, not one of the
    // to_string overloads defined here.
    w.str("id", v.id.value).str("status", vosh_core::to_string(v.status));
    VOSH_TRY_VOID(optional_record(w.key("receipt"), v.receipt));
    w.finish();
    return {};
  });
}

Result<void> write_json(std::string& out, const DisconnectResult& v) {
  return infallible(out, [&](JsonObjectWriter& w) {
    w.str("tool", v.tool.value).boolean("restored_from_backup", v.restored_from_backup);
  });
}

Result<void> write_json(std::string& out, const ResetFailure& v) {
  return infallible(
      out, [&](JsonObjectWriter& w) { w.str("tool", v.tool.value).str("reason", v.reason); });
}

Result<void> write_json(std::string& out, const BatchInstallFailure& v) {
  // Goes through a temporary ResetFailure, so both kinds of failure share one shape with tool and
  // reason. A member added to the ResetFailure writer therefore needs a source here as well. The
  // braces fill by position, tool first.
  return write_json(out, ResetFailure{v.tool, v.reason});
}

Result<void> write_json(std::string& out, const ResetSummary& v) {
  JsonObjectWriter w(out);
  VOSH_TRY_VOID(list(w.key("disconnected"), v.disconnected));
  VOSH_TRY_VOID(list(w.key("failed"), v.failed));
  w.finish();
  return {};
}

Result<void> write_json(std::string& out, const ResumeSummary& v) {
  JsonObjectWriter w(out);
  // Plain strings are written by the writer itself and give no Result to check; the failed records
  // below do, and go through list.
  w.str_list("connected", v.connected);
  VOSH_TRY_VOID(list(w.key("failed"), v.failed));
  w.finish();
  return {};
}

Result<void> write_json(std::string& out, const ConnectBatchResult& v) {
  return guarded(out, [&]() -> Result<void> {
    JsonObjectWriter w(out);
    VOSH_TRY_VOID(list(w.key("installed"), v.installed));
    VOSH_TRY_VOID(optional_record(w.key("failed"), v.failed));
    w.str_list("rolled_back", v.rolled_back);
    VOSH_TRY_VOID(list(w.key("rollback_failures"), v.rollback_failures));
    // A path that is not valid UTF-8 fails here, when the four other members are already in the
    // string. path() adds nothing itself in that case and guarded removes the rest, so the caller
    // gets its string back as it was.
    VOSH_TRY_VOID(w.path("preflight_path", v.preflight_path));
    w.finish();
    return {};
  });
}

Result<void> write_json(std::string& out, const AckAllResult& v) {
  return infallible(out, [&](JsonObjectWriter& w) { w.u64("acknowledged", v.acknowledged); });
}

Result<void> write_json(std::string& out, const TierInfo& v) {
  return infallible(out, [&](JsonObjectWriter& w) {
    w.str("id", v.id).str("label", v.label).str("description", v.description);
    w.boolean("recommended", v.recommended);
  });
}

Result<void> write_json(std::string& out, const ActivityEntrySummary& v) {
  return infallible(out, [&](JsonObjectWriter& w) {
    w.str("id", v.id).opt_str("tool_id", v.tool_id).str("model_used", v.model_used);
    // A whole cost keeps its fraction, so 2 is written as 2.0, and NaN or infinity is written as
    // null.
    w.str("tier_used", v.tier_used).f64("cost_usd", v.cost_usd);
    w.u64("latency_ms", v.latency_ms).time("ts", v.ts);
  });
}

Result<void> write_json(std::string& out, const ActivityEntry& v) {
  JsonObjectWriter w(out);
  VOSH_TRY_VOID(write_json(w.key("summary"), v.summary));
  w.u64("tokens_in", v.tokens_in).u64("tokens_out", v.tokens_out);
  w.u64("status_code", v.status_code).opt_str("error_message", v.error_message);
  w.finish();
  return {};
}

Result<void> write_json(std::string& out, const ActivityDetail& v) {
  JsonObjectWriter w(out);
  // The objects nest rather than merge: a reader finds the model name at entry.summary.model_used.
  VOSH_TRY_VOID(write_json(w.key("entry"), v.entry));
  w.opt_str("classifier_category", v.classifier_category);
  w.opt_f64("classifier_confidence", v.classifier_confidence);
  w.str_list("engines_applied", v.engines_applied);
  w.str_list("candidates_considered", v.candidates_considered);
  w.opt_str("rationale", v.rationale).f64("cost_vs_flagship_usd", v.cost_vs_flagship_usd);
  w.opt_str("baseline_flagship_model", v.baseline_flagship_model);
  w.finish();
  return {};
}

Result<void> write_json(std::string& out, const TierSlice& v) {
  return infallible(out, [&](JsonObjectWriter& w) {
    w.str("tier", v.tier).u64("count", v.count).f64("spend_usd", v.spend_usd);
    w.f64("fraction", v.fraction);
  });
}

Result<void> write_json(std::string& out, const SpendSummary& v) {
  JsonObjectWriter w(out);
  w.f64("today_usd", v.today_usd).f64("month_usd", v.month_usd);
  w.u64("today_count", v.today_count).u64("month_count", v.month_count);
  w.f64("savings_today_usd", v.savings_today_usd).f64("savings_month_usd", v.savings_month_usd);
  VOSH_TRY_VOID(list(w.key("by_tier_today"), v.by_tier_today));
  w.finish();
  return {};
}

Result<void> write_json(std::string& out, const MenuViewModel& v) {
  // One tool that cannot be written fails the whole view, and the status and spend text already
  // appended is dropped with it.
  return guarded(out, [&]() -> Result<void> {
    JsonObjectWriter w(out);
    VOSH_TRY_VOID(write_json(w.key("status"), v.status));
    w.opt_str("account_email", v.account_email);
    w.f64("spend_today_usd", v.spend_today_usd).f64("savings_today_usd", v.savings_today_usd);
    VOSH_TRY_VOID(list(w.key("tools"), v.tools));
    VOSH_TRY_VOID(optional_record(w.key("last_route"), v.last_route));
    w.u64("unread_notifications", v.unread_notifications).time("built_at", v.built_at);
    w.boolean("paused", v.paused);
    w.finish();
    return {};
  });
}

Result<void> write_json(std::string& out, const ToolHealthRow& v) {
  return infallible(out, [&](JsonObjectWriter& w) {
    w.str("tool", v.tool.value).boolean("wired", v.wired);
    w.boolean("drift_detected", v.drift_detected).opt_time("last_request_ts", v.last_request_ts);
    w.opt_str("last_request_outcome", v.last_request_outcome);
  });
}

Result<void> write_json(std::string& out, const DiagnosticsReport& v) {
  JsonObjectWriter w(out);
  w.u64("daemon_uptime_secs", v.daemon_uptime_secs);
  w.boolean("upstream_reachable", v.upstream_reachable);
  // A null latency or TLS flag means that there is no value, which a reader has to keep apart from
  // 0 and false.
  w.opt_u64("upstream_latency_ms", v.upstream_latency_ms);
  w.opt_boolean("upstream_tls_valid", v.upstream_tls_valid);
  VOSH_TRY_VOID(list(w.key("tools_health"), v.tools_health));
  VOSH_TRY_VOID(list(w.key("recent_errors"), v.recent_errors));
  w.time("generated_at", v.generated_at);
  w.finish();
  return {};
}

Result<void> write_json(std::string& out, const NotificationEntry& v) {
  return infallible(out, [&](JsonObjectWriter& w) {
    w.str("id", v.id).str("kind", to_string(v.kind)).str("title", v.title).str("body", v.body);
    w.time("created_at", v.created_at).boolean("read", v.read).opt_str("deep_link", v.deep_link);
  });
}

Result<void> write_json(std::string& out, const SetKeyRequest& v) {
  return infallible(out, [&](JsonObjectWriter& w) { w.str("api_key", v.api_key); });
}

Result<void> write_json(std::string& out, const ConnectBatchRequest& v) {
  return infallible(out, [&](JsonObjectWriter& w) { w.str_list("tool_ids", v.tool_ids); });
}

Result<void> write_json(std::string& out, const RoutingPreviewRequest& v) {
  return infallible(out, [&](JsonObjectWriter& w) {
    // An empty system_prompt or tier_hint goes out as null; read_routing_preview_request treats
    // that the same as a missing member.
    w.str("prompt", v.prompt).opt_str("system_prompt", v.system_prompt);
    w.opt_str("tier_hint", v.tier_hint);
  });
}

Result<void> write_json(std::string& out, const RoutingPreview& v) {
  // The names must match those in read_routing_preview, which insists on the tier, model,
  // rationale and fallback_used and lets the other three be missing. A confidence or cost that is
  // not finite goes out as null and so reads back as empty.
  return infallible(out, [&](JsonObjectWriter& w) {
    w.str("would_route_to_tier", v.would_route_to_tier);
    w.str("would_route_to_model", v.would_route_to_model);
    w.opt_str("classifier_category", v.classifier_category);
    w.opt_f64("classifier_confidence", v.classifier_confidence);
    w.opt_f64("estimated_cost_usd", v.estimated_cost_usd);
    w.str("rationale", v.rationale).boolean("fallback_used", v.fallback_used);
  });
}

}  // namespace vosh_core::ipc
