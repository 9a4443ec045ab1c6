/*
 * Reads the query strings of the log, activity and notification routes and answers those routes
 * from the shared control state. A reader looks up its one parameter through find_param and
 * returns a small record or an error text; handle_query sends that text as a 400 or passes the
 * record to the handler. Defaults and limits are applied in the handlers, so a record still tells
 * an absent parameter from a given one. The log buffer and activity log may be null and then give
 * empty answers, while the notification handlers need state.notifications to be set.
 */
#include "api/activity.hpp"

#include <algorithm>
#include <charconv>

#include "activity_log.hpp"
#include "log_buffer.hpp"

namespace vosh_daemon::api {

namespace {

// Value of one hex digit in either case, or -1, which decode_component uses to leave a malformed
// escape alone.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a malformed escape stays as written. "+" is kept as a
// plus sign so that "lines=+7" reads as 7 (no value here may hold a space).
std::expected<std::string, std::string> decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present and valid: "%41" gives 4 * 16 + 1 = 65, the letter A, while "%4"
    // at the end of the text and "%zz" are copied literally.
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Checked on the decoded bytes, since escapes can spell out byte sequences that the raw text
  // does not show.
  if (!vosh_core::is_valid_utf8(out)) return std::unexpected("invalid UTF-8 in query string");
  return out;
}

// The decoded value of parameter `name`: nullopt when absent.
std::expected<std::optional<std::string>, std::string> find_param(std::string_view query,
                                                                  std::string_view name) {
  std::optional<std::string> found;
  // Splitting comes before decoding, so an escaped "&" or "=" stays part of its key or value. The
  // loop runs on after a match because a later repeat, or bad UTF-8 in another parameter, still
  // has to be reported.
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = decode_component(pair.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    // A key without "=" counts as present with an empty value, which is different from an absent
    // key.
    auto value = decode_component(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    if (*key != name) continue;
    if (found) return std::unexpected(fmt::format("duplicate field `{}`", name));
    found = std::move(*value);
  }
  return found;
}

std::expected<std::optional<std::uint64_t>, std::string> u64_param(std::string_view query,
                                                                   std::string_view name) {
  auto text = find_param(query, name);
  if (!text) return std::unexpected(text.error());
  // Absent is a success with no value. A present but empty value goes on to the digit check and
  // fails there.
  if (!*text) return std::optional<std::uint64_t>();
  std::string_view digits(**text);
  // Drops one leading plus sign at most, so "+7" reads as 7 and "++7" is refused.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t v = 0;
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A value beyond 64 bits passes the digit check but makes from_chars report a range error, and
  // it gets the same message.
  if (!all_digits || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::unexpected(fmt::format("{}: invalid digit found in string", name));
  }
  return std::optional<std::uint64_t>(v);
}

std::size_t clamp_count(std::optional<std::uint64_t> asked, std::uint64_t fallback,
                        std::uint64_t most) {
  // With a fallback of 100 and a maximum of 1000, an absent value gives 100, 0 gives 1 and 5000
  // gives 1000.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(asked.value_or(fallback), 1, most));
}

}  // namespace

std::expected<LogQuery, std::string> read_log_query(std::string_view query) {
  auto lines = u64_param(query, "lines");
  if (!lines) return std::unexpected(lines.error());
  return LogQuery{*lines};
}

std::expected<ActivityQuery, std::string> read_activity_query(std::string_view query) {
  auto limit = u64_param(query, "limit");
  if (!limit) return std::unexpected(limit.error());
  return ActivityQuery{*limit};
}

std::expected<NotificationsQuery, std::string> read_notifications_query(std::string_view query) {
  auto text = find_param(query, "unread");
  if (!text) return std::unexpected(text.error());
  if (!*text) return NotificationsQuery{};
  // The match is exact and case-sensitive: "True", "1" and an empty value all end in the error
  // below.
  if (**text == "true") return NotificationsQuery{true};
  if (**text == "false") return NotificationsQuery{false};
  return std::unexpected("unread: provided string was not `true` or `false`");
}

ApiResult<LogTail> get_logs_tail(const ControlState& state, LogQuery query) {
  const std::size_t n = clamp_count(query.lines, 100, 1000);
  if (!state.log_buffer) return LogTail{};
  return state.log_buffer->tail(n);
}

ApiResult<std::vector<ActivityEntry>> get_activity(const ControlState& state, ActivityQuery query) {
  if (!state.activity_log) return std::vector<ActivityEntry>{};
  return state.activity_log->tail(clamp_count(query.limit, 50, 500));
}

ApiResult<ActivityDetail> get_activity_detail(const ControlState& state, std::string id) {
  std::optional<ActivityEntry> entry;
  if (state.activity_log) entry = state.activity_log->get(id);
  // A missing log, an unknown id and an id already evicted all give the same not-found answer.
  if (!entry) {
    return std::unexpected(
        ApiError{fmt::format("no activity entry with id={}", id), IpcErrorCode::ToolNotFound});
  }
  // Only what the entry itself records: no classifier facts.
  ParsedVoshHeaders facts;
  // Strings are copied, not moved, because the entry itself is still handed to build_detail
  // afterwards. With no classifier category set, the rationale takes its short "Routed via" form.
  facts.model_used = entry->summary.model_used;
  facts.tier_used = entry->summary.tier_used;
  facts.cost_usd = entry->summary.cost_usd;
  facts.latency_ms = entry->summary.latency_ms;
  return build_detail(std::move(*entry), facts);
}

ApiResult<std::vector<NotificationEntry>> get_notifications(const ControlState& state,
                                                            NotificationsQuery query) {
  // Without the parameter the list is asked for with false, the same as "unread=false".
  return state.notifications->list(query.unread.value_or(false));
}

ApiResult<NotificationEntry> post_notification_ack(const ControlState& state, std::string id) {
  if (auto entry = state.notifications->ack(id)) return std::move(*entry);
  return std::unexpected(
      ApiError{fmt::format("no notification with id={}", id), IpcErrorCode::ToolNotFound});
}

ApiResult<AckAllResult> post_notifications_ack_all(const ControlState& state) {
  return AckAllResult{state.notifications->ack_all()};
}

}  // namespace vosh_daemon::api
