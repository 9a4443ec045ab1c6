#pragma once

// The control API's frame: the error model, the bearer check, the JSON body
// extractor, the blocking-job runner and the route adapters. Every route
// lives under "/api/"; GET /api/version is the only one outside the bearer
// check. Unmatched paths reach the daemon's fallback, not this router.
//
// A handler is a plain function of the state (and its one input) returning
// ApiResult<T> or asio::awaitable<ApiResult<T>>; the adapters answer 200
// with the compact JSON of T or the ApiError. Adding a route is one line in
// router():
//
//   guarded.get("/api/tools", handle(state, get_tools));
//   guarded.post("/api/tools/:id/connect", handle_path_id(state, post_tool_connect));
//   guarded.post("/api/key", handle_json(state, ipc::read_set_key_request, post_key));

#include <concepts>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "router.hpp"
#include "state.hpp"
#include "vosh_core/error.hpp"
#include "vosh_core/ipc.hpp"
#include "vosh_core/json.hpp"

namespace vosh_daemon::api {

// Log target of every control-API event.
inline constexpr std::string_view LOG_TARGET = "vosh_daemon::api";
inline constexpr std::string_view IPC_VERSION = "1.0";
inline constexpr std::string_view UNAUTHORIZED_MESSAGE =
    "missing or invalid IPC bearer token; read ~/.vosh/socket-token";

using vosh_core::ipc::IpcErrorCode;

// The error of every handler and job.
struct ApiError {
  std::string message;
  IpcErrorCode code = IpcErrorCode::Internal;

  // The one conversion from a VoshError: its display text, the code of its variant.
  static ApiError from(const vosh_core::VoshError& e);
  // "no such tool: {id}".
  static ApiError tool_not_found(std::string_view id);
  static ApiError bad_request(std::string message) {
    return {std::move(message), IpcErrorCode::BadRequest};
  }
  static ApiError internal(std::string message) {
    return {std::move(message), IpcErrorCode::Internal};
  }
  static ApiError unauthorized() {
    return {std::string(UNAUTHORIZED_MESSAGE), IpcErrorCode::Unauthorized};
  }

  http::status status() const;
  // The IpcError body {"code":...,"message":...} with the code's status.
  Response to_response() const;

  bool operator==(const ApiError&) const = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// ---------------------------------------------------------------------------
// Bearer check.

// The token of the first Authorization header: the scheme "bearer" (any
// case), one white-space character, then the rest trimmed. Empty when there
// is no header, the value holds a byte outside tab and 0x20..0x7E, or the
// scheme is anything else.
std::string bearer_token(const RequestHead& head);
// Length first, then a constant-time comparison of the bytes.
bool token_matches(std::string_view presented, std::string_view expected);
// The middleware of every guarded route: refuses with 401 before the
// handler runs and before the body is read.
asio::awaitable<void> bearer_auth(const ControlState& state, Exchange& ex, const Handler& next);

// ---------------------------------------------------------------------------
// Rejected inputs.

// The four faults of a JSON request body, as the answer's message shows them.
inline constexpr std::string_view MISSING_JSON_CONTENT_TYPE =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view JSON_SYNTAX_ERROR = "Failed to parse the request body as JSON";
inline constexpr std::string_view JSON_DATA_ERROR =
    "Failed to deserialize the JSON body into the target type";
inline constexpr std::string_view BODY_READ_ERROR = "Failed to buffer the request body";

// "application/json" or "application/<anything>+json", parameters allowed.
bool is_json_content_type(std::string_view value);

// Decodes %XX escapes (a malformed escape stays as it is); nullopt when the
// result is not valid UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

// Reads the body into a request record: the content type first, then the
// body (at most CONTROL_BODY_LIMIT), then its syntax, then its fit.
template <class Reader>
asio::awaitable<ApiResult<typename std::invoke_result_t<Reader, std::string_view>::value_type>>
read_json_body(Exchange& ex, Reader reader) {
  auto bad = [](std::string_view fault) {
    return ApiError::bad_request(fmt::format("invalid request body: {}", fault));
  };
  auto it = ex.request().find(http::field::content_type);
  if (it == ex.request().end() || !is_json_content_type(it->value())) {
    co_return std::unexpected(bad(MISSING_JSON_CONTENT_TYPE));
  }
  auto body = co_await ex.read_body(CONTROL_BODY_LIMIT);
  if (!body) co_return std::unexpected(bad(BODY_READ_ERROR));
  auto record = reader(std::string_view(*body));
  if (!record) {
    co_return std::unexpected(bad(record.error().fault == vosh_core::JsonFault::Syntax
                                      ? JSON_SYNTAX_ERROR
                                      : JSON_DATA_ERROR));
  }
  co_return std::move(*record);
}

// ---------------------------------------------------------------------------
// Blocking jobs.

namespace detail {
std::uint64_t next_task_id();
std::string task_failure(std::uint64_t task, std::string_view what);

template <class R>
R run_guarded(const std::function<R()>& job, std::uint64_t task) {
  try {
    return job();
  } catch (const std::exception& e) {
    return R(std::unexpected(
        ApiError::internal(fmt::format("worker task failed: {}", task_failure(task, e.what())))));
  } catch (...) {
    return R(std::unexpected(
        ApiError::internal(fmt::format("worker task failed: {}", task_failure(task, {})))));
  }
}

// Posts the job to the pool and resumes the awaiting coroutine on its own
// executor with the result.
template <class R>
asio::awaitable<R> run_on_pool(std::shared_ptr<asio::thread_pool> pool,
                               std::shared_ptr<const std::function<R()>> job, std::uint64_t task) {
  // Named first: no closure is a temporary of the co_await expression.
  auto initiation = [pool, job, task](auto handler) {
    asio::post(*pool, [handler = std::move(handler), job, task]() mutable {
      std::optional<R> r(run_guarded(*job, task));
      auto home = asio::get_associated_executor(handler);
      asio::dispatch(home, [handler = std::move(handler), r = std::move(r)]() mutable {
        std::move(handler)(std::move(r));
      });
    });
  };
  auto started = asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      std::move(initiation), asio::use_awaitable);
  std::optional<R> result = co_await std::move(started);
  if (!result) {
    co_return R(std::unexpected(
        ApiError::internal(fmt::format("worker task failed: task {} was cancelled", task))));
  }
  R value = std::move(*result);
  co_return value;
}
}  // namespace detail

// Runs `job` (a callable returning ApiResult<T> that owns everything it
// needs) on the state's blocking pool; the awaiting coroutine holds no
// thread meanwhile. Once handed over the job runs to its end even when the
// request is abandoned. A job that throws gives "worker task failed: ...".
//
// Build the job in an ordinary function and co_await what it returns:
// g++ 12 relocates a capturing closure written inside a co_await expression
// bytewise, which corrupts the strings it holds.
//
//   asio::awaitable<ApiResult<bool>> job(const ControlState& s, ToolId t) {
//     return run_blocking(s, [s, t] { return disconnect_one(s, t); });
//   }
template <class Job>
requires std::invocable<Job&> asio::awaitable<std::invoke_result_t<Job&>> run_blocking(
    const ControlState& state, Job job) {
  using R = std::invoke_result_t<Job&>;
  auto erased = std::make_shared<const std::function<R()>>(std::move(job));
  return detail::run_on_pool<R>(state.blocking_pool, std::move(erased), detail::next_task_id());
}

// ---------------------------------------------------------------------------
// Answers and route adapters.

// 200 with the compact JSON of `value`; the framework's plain-text 500 when
// it cannot be rendered.
template <class T>
Response json_response(const T& value) {
  auto text = vosh_core::ipc::to_json(value);
  if (!text) {
    return make_response(http::status::internal_server_error,
                         fmt::format("Failed to serialize response: {}", text.error().display()),
                         "text/plain; charset=utf-8");
  }
  return make_response(http::status::ok, std::move(*text), "application/json");
}

template <class T>
Response api_response(const ApiResult<T>& r) {
  return r ? json_response(*r) : r.error().to_response();
}

namespace detail {
template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};

template <class R>
asio::awaitable<R> ready(R r) {
  co_return r;
}

// Calls `f` and, when it is synchronous, lifts its result into a coroutine.
template <class F, class... Args>
auto await_result(F& f, Args&&... args) {
  using R = std::invoke_result_t<F&, Args...>;
  if constexpr (is_awaitable<R>::value) {
    return f(std::forward<Args>(args)...);
  } else {
    return ready<R>(f(std::forward<Args>(args)...));
  }
}
}  // namespace detail

// A route without input: f(state).
template <class F>
Handler handle(ControlState state, F f) {
  return [state = std::move(state), f = std::move(f)](Exchange& ex) -> asio::awaitable<void> {
    auto result = co_await detail::await_result(f, state);
    co_await ex.respond(api_response(result));
  };
}

// A route with the ":id" path segment: f(state, id), the id percent-decoded.
// An id that does not decode is answered 400 in plain text.
template <class F>
Handler handle_path_id(ControlState state, F f) {
  return [state = std::move(state), f = std::move(f)](Exchange& ex) -> asio::awaitable<void> {
    auto id = percent_decode_utf8(ex.param("id").value_or(""));
    if (!id) {
      co_await ex.respond(make_response(http::status::bad_request,
                                        "Invalid URL: path parameter `id` is not valid UTF-8",
                                        "text/plain; charset=utf-8"));
      co_return;
    }
    auto result = co_await detail::await_result(f, state, std::move(*id));
    co_await ex.respond(api_response(result));
  };
}

// A route with a JSON body read by `reader`: f(state, record).
template <class Reader, class F>
Handler handle_json(ControlState state, Reader reader, F f) {
  return [state = std::move(state), reader = std::move(reader),
          f = std::move(f)](Exchange& ex) -> asio::awaitable<void> {
    auto record = co_await read_json_body(ex, reader);
    if (!record) {
      co_await ex.respond(record.error().to_response());
      co_return;
    }
    auto result = co_await detail::await_result(f, state, std::move(*record));
    co_await ex.respond(api_response(result));
  };
}

// ---------------------------------------------------------------------------

struct VersionInfo {
  std::string ipc_version;
  std::string daemon_version;
};
vosh_core::Result<void> write_json(std::string& out, const VersionInfo& v);

VersionInfo get_version(const ControlState& state);

// The control router, given its state: the public route, then every guarded
// route behind bearer_auth.
Router router(ControlState state);

}  // namespace vosh_daemon::api
