/*
 * Turns control API requests into answers: the helpers here check tokens, content types and path
 * text, and router() ties URLs to handlers. A guarded request first passes bearer_auth, which
 * either answers 401 itself or calls the next handler. The adapter around each handler then
 * decodes its input, awaits the result and renders it, with a VoshError having become an ApiError
 * through ApiError::from. The task helpers number blocking jobs and word their failures. Apart
 * from the task counter there is no shared mutable state here; handlers work on copies of
 * ControlState.
 */
#include "api/frame.hpp"

#include <openssl/crypto.h>

#include "api/activity.hpp"
#include "api/batch.hpp"
#include "api/diagnostics_api.hpp"
#include "api/jobs.hpp"
#include "api/key.hpp"
#include "api/routing_preview.hpp"
#include "api/status.hpp"
#include "api/tools.hpp"

namespace vosh_daemon::api {

namespace {

using Kind = vosh_core::VoshError::Kind;

// Many kinds fold into fewer wire codes, so the message carries the detail: Json and ConfigParse
// both reach the client as ManifestCorrupt. With no default label, a compiler's switch warning can
// point out a Kind that has no case.
IpcErrorCode code_of(Kind kind) {
  switch (kind) {
    case Kind::Json:
    case Kind::ConfigParse:
      return IpcErrorCode::ManifestCorrupt;
    case Kind::ToolNotFound:
      return IpcErrorCode::ToolNotFound;
    case Kind::BackupMissing:
      return IpcErrorCode::BackupMissing;
    case Kind::Drift:
      return IpcErrorCode::Drift;
    case Kind::InvalidApiKey:
      return IpcErrorCode::InvalidApiKey;
    case Kind::Busy:
      return IpcErrorCode::Busy;
    case Kind::Io:
    case Kind::NotConfigured:
    case Kind::Upstream:
    case Kind::Other:
      return IpcErrorCode::Internal;
  }
  // Reached only by a value outside the listed kinds; it also gives every path a return.
  return IpcErrorCode::Internal;
}

// In bearer_token only space and tab can match, because control bytes other than tab have been
// refused by then.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Accepts printable ASCII other than the listed separators. The parameter is unsigned so that
// bytes from 0x80 up compare as large values and fail the 0x7f test.
bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

// ASCII only and independent of the locale, which is what header names and schemes call for.
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; callers must test for -1 before
// doing arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result is a view into the argument's bytes, so it is valid only as long as they are. An
// all-blank input gives an empty view.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------

ApiError ApiError::from(const vosh_core::VoshError& e) {
  return {e.display(), code_of(e.kind())};
}

ApiError ApiError::tool_not_found(std::string_view id) {
  return {fmt::format("no such tool: {}", id), IpcErrorCode::ToolNotFound};
}

// The number comes from the shared IPC table, so a code has the same status wherever it is
// answered.
http::status ApiError::status() const {
  return static_cast<http::status>(vosh_core::ipc::http_status(code));
}

Response ApiError::to_response() const {
  std::string body;
  // An IpcError always renders: invalid UTF-8 in the message is replaced.
  (void)vosh_core::ipc::write_json(body, vosh_core::ipc::IpcError{code, message});
  return make_response(status(), std::move(body), "application/json");
}

// ---------------------------------------------------------------------------

std::string bearer_token(const RequestHead& head) {
  auto it = head.find(http::field::authorization);
  if (it == head.end()) return {};
  std::string_view value = it->value();
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
  }
  // Splits at the first white space: "Bearer  abc" gives split 6, the scheme "Bearer" and, after
  // trimming the second space, the token "abc". A value with no white space has no token part and
  // yields an empty string.
  std::size_t split = 0;
  while (split < value.size() && !is_space(value[split])) ++split;
  if (split == value.size()) return {};
  std::string_view scheme = value.substr(0, split);
  constexpr std::string_view BEARER = "bearer";
  if (scheme.size() != BEARER.size()) return {};
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (lower(scheme[i]) != BEARER[i]) return {};
  }
  // Only tab and printable ASCII remain, so spaces and tabs are all the
  // white space there is to trim.
  return std::string(trim_ows(value.substr(split + 1)));
}

bool token_matches(std::string_view presented, std::string_view expected) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
  // turned away before it is called.
  if (presented.size() != expected.size()) return false;
  if (expected.empty()) return true;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

asio::awaitable<void> bearer_auth(const ControlState& state, Exchange& ex, const Handler& next) {
  if (!token_matches(bearer_token(ex.request()), *state.ipc_token)) {
    // Returning without calling next is what keeps the handler from running.
    co_await ex.respond(ApiError::unauthorized().to_response());
    co_return;
  }
  co_await next(ex);
}

// ---------------------------------------------------------------------------

bool is_json_content_type(std::string_view value) {
  // Drops parameters first: "application/json; charset=utf-8" becomes "application/json". Without
  // a semicolon, find gives npos and substr keeps the whole value.
  std::string_view essence = trim_ows(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  for (unsigned char c : essence.substr(0, slash)) {
    if (!is_token_char(c)) return false;
  }
  // A second slash is caught here, since '/' is not a token character: "application/json/x" is
  // refused.
  for (unsigned char c : subtype) {
    if (!is_token_char(c)) return false;
  }
  // Only the first argument is lowered, so the second must be given in lower case.
  auto iequals = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (lower(a[i]) != b[i]) return false;
    }
    return true;
  };
  if (!iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // Something must stand before the suffix: "problem+json" passes, while a bare "+json" has
  // exactly 5 characters and fails.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

// Decodes in one pass and never rescans its output: "%2541" becomes "%41", not "A". A plus sign
// stays a plus sign.
std::optional<std::string> percent_decode_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound needs two characters after the percent sign, so a trailing "%4" is copied as it
    // is.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      // For "%C3" this is 12 * 16 + 3 = 195, one byte of what may be a longer UTF-8 sequence.
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Checked on the whole result, because one character can span several escapes: "%C3%A9" is valid
  // while "%C3" alone is not.
  if (!vosh_core::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------

namespace detail {

// Ids start at 1 and are shared by the whole process. Relaxed order is enough, since the counter
// only has to give distinct numbers and guards no other data.
std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// An empty `what` stands for an exception with no text, as from run_guarded's catch-all: task 7
// then reads "task 7 failed".
std::string task_failure(std::uint64_t task, std::string_view what) {
  if (what.empty()) return fmt::format("task {} failed", task);
  return fmt::format("task {} failed with message {}", task, vosh_core::log::debug_text(what));
}

}  // namespace detail

// ---------------------------------------------------------------------------

vosh_core::Result<void> write_json(std::string& out, const VersionInfo& v) {
  vosh_core::JsonObjectWriter w(out);
  w.str("ipc_version", v.ipc_version).str("daemon_version", v.daemon_version);
  w.finish();
  return {};
}

VersionInfo get_version(const ControlState& state) {
  return VersionInfo{std::string(IPC_VERSION), std::string(state.version)};
}

// Each adapter stores its own copy of the state. Which of the two routers a route is added to
// decides whether it needs a token.
Router router(ControlState state) {
  Router public_routes;
  // The lambda names ApiResult as its return type because api_response deduces T from it; a bare
  // VersionInfo would not match.
  public_routes.get("/api/version",
                    handle(state, [](const ControlState& s) -> ApiResult<VersionInfo> {
                      return get_version(s);
                    }));

  // In this order; each route is one registration.
  Router guarded;
  guarded.get("/api/status", handle(state, get_status));
  guarded.get("/api/tools", handle(state, get_tools));
  guarded.post("/api/tools/reset", handle(state, post_tools_reset));
  guarded.post(
      "/api/tools/connect-batch",
      handle_json(state, vosh_core::ipc::read_connect_batch_request, post_tools_connect_batch));
  guarded.post("/api/tools/:id/connect", handle_path_id(state, post_tool_connect));
  guarded.post("/api/tools/:id/disconnect", handle_path_id(state, post_tool_disconnect));
  guarded.get("/api/logs/tail", handle_query(state, read_log_query, get_logs_tail));
  guarded.get("/api/metrics", handle(state, get_metrics));
  guarded.post("/api/key", handle_json(state, vosh_core::ipc::read_set_key_request, post_key));
  guarded.del("/api/key", handle(state, delete_key));
  guarded.get("/api/key", handle(state, get_key));
  guarded.post("/api/proxy/start", handle(state, post_proxy_start));
  guarded.post("/api/proxy/stop", handle(state, post_proxy_stop));
  guarded.post("/api/proxy/pause", handle(state, post_proxy_pause));
  guarded.post("/api/proxy/resume", handle(state, post_proxy_resume));
  guarded.get("/api/menu", handle(state, get_menu));
  guarded.get("/api/activity", handle_query(state, read_activity_query, get_activity));
  guarded.get("/api/activity/:id", handle_path_id(state, get_activity_detail));
  guarded.get("/api/spend", handle(state, get_spend));
  guarded.get("/api/diagnostics", handle(state, get_diagnostics));
  guarded.post("/api/diagnostics/test", handle(state, post_diagnostics_test));
  guarded.post(
      "/api/routing-preview",
      handle_json(state, vosh_core::ipc::read_routing_preview_request, post_routing_preview));
  guarded.get("/api/notifications",
              handle_query(state, read_notifications_query, get_notifications));
  guarded.post("/api/notifications/:id/ack", handle_path_id(state, post_notification_ack));
  guarded.post("/api/notifications/ack-all", handle(state, post_notifications_ack_all));
  // get_tiers takes no argument, so the lambda drops the state that the adapter passes in.
  guarded.get("/api/tiers", handle(state, [](const ControlState&) { return get_tiers(); }));
  guarded.post("/api/tools/detect", handle(state, post_tools_detect));

  // The closure owns a copy of the state, and bearer_auth holds a reference to that copy across
  // its suspensions. The stored layer must therefore outlive the requests passing through it.
  guarded.layer([state](Exchange& ex, const Handler& next) -> asio::awaitable<void> {
    co_await bearer_auth(state, ex, next);
  });
  // The layer goes on the guarded router before the merge, which keeps /api/version outside the
  // token check.
  public_routes.merge(std::move(guarded));
  return public_routes;
}

}  // namespace vosh_daemon::api
