#pragma once

// Recent log lines, the activity log and the notification list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame.hpp"

namespace vosh_daemon::api {

using vosh_core::ipc::AckAllResult;
using vosh_core::ipc::ActivityDetail;
using vosh_core::ipc::ActivityEntry;
using vosh_core::ipc::LogTail;
using vosh_core::ipc::NotificationEntry;

struct LogQuery {
  std::optional<std::uint64_t> lines;
};
struct ActivityQuery {
  std::optional<std::uint64_t> limit;
};
struct NotificationsQuery {
  std::optional<bool> unread;
};

// Form-encoded query readers: the one known parameter, others ignored. The
// error is the text of the plain 400 answer (a value that does not read, a
// parameter given twice, bytes that do not decode to UTF-8).
std::expected<LogQuery, std::string> read_log_query(std::string_view query);
std::expected<ActivityQuery, std::string> read_activity_query(std::string_view query);
std::expected<NotificationsQuery, std::string> read_notifications_query(std::string_view query);

// A route with a query record: f(state, record). A query that does not read
// is answered 400 in plain text and the handler does not run.
template <class Reader, class F>
Handler handle_query(ControlState state, Reader reader, F f) {
  return [state = std::move(state), reader = std::move(reader),
          f = std::move(f)](Exchange& ex) -> asio::awaitable<void> {
    auto record = reader(ex.query().value_or(""));
    if (!record) {
      co_await ex.respond(
          make_response(http::status::bad_request,
                        fmt::format("Failed to deserialize query string: {}", record.error()),
                        "text/plain; charset=utf-8"));
      co_return;
    }
    auto result = co_await detail::await_result(f, state, std::move(*record));
    co_await ex.respond(api_response(result));
  };
}

ApiResult<LogTail> get_logs_tail(const ControlState& state, LogQuery query);
ApiResult<std::vector<ActivityEntry>> get_activity(const ControlState& state, ActivityQuery query);
ApiResult<ActivityDetail> get_activity_detail(const ControlState& state, std::string id);
ApiResult<std::vector<NotificationEntry>> get_notifications(const ControlState& state,
                                                            NotificationsQuery query);
ApiResult<NotificationEntry> post_notification_ack(const ControlState& state, std::string id);
ApiResult<AckAllResult> post_notifications_ack_all(const ControlState& state);

}  // namespace vosh_daemon::api
