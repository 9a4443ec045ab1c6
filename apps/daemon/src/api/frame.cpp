#include "api/frame.hpp"

#include <fmt/format.h>

namespace vosh_daemon::api {

asio::awaitable<void> get_version(const ControlState& state, Exchange& ex) {
  std::string body = fmt::format(R"({{"ipc_version":"1.0","daemon_version":"{}"}})", state.version);
  co_await ex.respond(make_response(http::status::ok, std::move(body), "application/json"));
}

Router router(ControlState state) {
  Router public_routes;
  public_routes.get("/api/version", [state](Exchange& ex) -> asio::awaitable<void> {
    co_await get_version(state, ex);
  });
  return public_routes;
}

}  // namespace vosh_daemon::api
