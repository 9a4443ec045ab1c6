#pragma once

// Method + exact-path routing with ":name" segments, per-route middleware, a
// fallback, and the daemon's one router (build_router).
//
//   Router r;
//   r.get("/api/tools/:id", handler);       // ex.param("id")
//   r.layer(bearer_auth_middleware);        // wraps the routes added so far
//   top.merge(std::move(r));
//
// A known path with another method gets 405 with an Allow header; a GET
// route answers HEAD too. Handlers capture their state (copies of
// ControlState) when they are made.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server.hpp"
#include "state.hpp"

namespace vosh_daemon {

// Runs before the route's handler; calls `next` to pass the request on, or
// answers itself.
using Middleware = std::function<asio::awaitable<void>(Exchange&, const Handler& next)>;

class Router {
 public:
  // nullopt method = every method.
  Router& route(std::optional<http::verb> method, std::string path, Handler handler);
  Router& get(std::string path, Handler h) {
    return route(http::verb::get, std::move(path), std::move(h));
  }
  Router& post(std::string path, Handler h) {
    return route(http::verb::post, std::move(path), std::move(h));
  }
  Router& del(std::string path, Handler h) {
    return route(http::verb::delete_, std::move(path), std::move(h));
  }
  Router& any(std::string path, Handler h) {
    return route(std::nullopt, std::move(path), std::move(h));
  }
  // Wraps every route registered so far (not the fallback, not later routes).
  Router& layer(const Middleware& middleware);
  // Takes over `other`'s routes (its fallback, if any, is dropped).
  Router& merge(Router other);
  Router& fallback(Handler handler);

  asio::awaitable<void> dispatch(Exchange& ex) const;

 private:
  struct Route {
    std::optional<http::verb> method;
    std::vector<std::string> segments;
    Handler handler;
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

class HttpClient;  // the forwarding client (http_client.hpp)

// State of the five data-plane routes.
struct AppState {
  std::shared_ptr<HttpClient> client;
  ControlState control;
};

// The data plane's own error, always answered with the JSON body
// {"error":{"message":...,"type":"vosh_proxy"}}.
struct ProxyError {
  enum class Kind { NoRoute, Upstream, Internal, Stopped, Forbidden, AtCapacity };
  Kind kind;
  std::string text;  // the path for NoRoute, the message otherwise

  static ProxyError no_route(std::string path) { return {Kind::NoRoute, std::move(path)}; }
  static ProxyError upstream(std::string m) { return {Kind::Upstream, std::move(m)}; }
  static ProxyError internal(std::string m) { return {Kind::Internal, std::move(m)}; }
  static ProxyError stopped() { return {Kind::Stopped, {}}; }
  static ProxyError forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
  static ProxyError at_capacity() { return {Kind::AtCapacity, {}}; }

  http::status status() const;
  std::string message() const;
  Response to_response() const;
};

inline constexpr std::string_view ORIGIN_REFUSED =
    "cross-origin requests are not permitted on the Vosh data plane";
inline constexpr std::string_view HOST_REFUSED =
    "data-plane requests must target a loopback Host (127.0.0.1)";

// The loopback check of the data plane: nullopt when allowed.
std::optional<ProxyError> dataplane_allowed(const RequestHead& head);
asio::awaitable<void> dataplane_guard(Exchange& ex, const Handler& next);
asio::awaitable<void> healthz(Exchange& ex);
asio::awaitable<void> unknown_route(Exchange& ex);

// The handler behind the five data-plane routes.
Handler dataplane_handler(AppState app);

Router build_router(AppState app);

}  // namespace vosh_daemon
