/*
 * Builds the daemon's routing table and matches each request against it, first by path, then by
 * method. Patterns are stored split at slashes, so a lookup compares segments one by one.
 * Registration has to be finished before dispatch runs, because the coroutines it starts use
 * handlers stored in the table. Requests for model routes pass a loopback check first, whose
 * refusals share one JSON error shape with unknown paths.
 */
#include "router.hpp"

#include <nlohmann/json.hpp>

#include "api/frame.hpp"

namespace vosh_daemon {

namespace {

// Drops one leading slash and keeps empty segments, so the result has at least one entry: "/"
// gives {""} and "/a/" gives {"a", ""}. With string_view segments, the text behind `path` must
// outlive the result.
template <class Segment = std::string>
std::vector<Segment> split_path(std::string_view path) {
  std::vector<Segment> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A lone ":" counts as a literal segment, since it has no name.
bool is_param(const std::string& segment) {
  return segment.size() > 1 && segment.front() == ':';
}

bool ascii_visible_or_tab(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

}  // namespace

Router& Router::route(std::optional<http::verb> method, std::string path, Handler handler) {
  routes_.push_back(Route{method, split_path(path), std::move(handler)});
  return *this;
}

// Each call wraps what is already there, so the middleware layered last runs first.
Router& Router::layer(const Middleware& middleware) {
  for (auto& r : routes_) {
    // The coroutine reads `middleware` and `next` from this closure, which lives in the route: the
    // table must stay alive and unchanged while a request runs.
    r.handler = [middleware, next = std::move(r.handler)](Exchange& ex) -> asio::awaitable<void> {
      co_await middleware(ex, next);
    };
  }
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& r : other.routes_) routes_.push_back(std::move(r));
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

asio::awaitable<void> Router::dispatch(Exchange& ex) const {
  // Path first, the most specific pattern winning (a literal segment beats a
  // ":name" one, leftmost first); then the method among that pattern's routes.
  // Views into the request: a lookup copies no segment.
  const auto segments = split_path<std::string_view>(ex.path());
  const std::vector<std::string>* pattern = nullptr;
  for (const auto& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      // A parameter needs at least one character, so "/api/tools/" does not match
      // "/api/tools/:id".
      match = is_param(r.segments[i]) ? !segments[i].empty() : r.segments[i] == segments[i];
    }
    if (!match) continue;
    if (!pattern) {
      pattern = &r.segments;
      continue;
    }
    // For "/a/b", "/a/:x" beats "/:y/b" because they first differ at segment 0, where only the
    // former is literal. Without a difference the earlier route stays.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      bool mine = !is_param(r.segments[i]), theirs = !is_param((*pattern)[i]);
      if (mine != theirs) {
        if (mine) pattern = &r.segments;
        break;
      }
    }
  }
  if (!pattern) {
    if (fallback_) {
      co_await fallback_(ex);
    } else {
      co_await ex.respond(Response{http::status::not_found, 11});
    }
    co_return;
  }
  const Route* chosen = nullptr;
  std::string allow;
  auto add_allowed = [&allow](std::string_view m) {
    if (!allow.empty()) allow += ',';
    allow += m;
  };
  for (const auto& r : routes_) {
    // Parameter names are compared too: routes that serve one path with different methods must
    // spell the pattern identically to be found together.
    if (r.segments != *pattern) continue;
    if (!r.method || *r.method == ex.method()) {
      chosen = &r;
      break;
    }
    // Only a provisional choice: the loop goes on, so a later route that takes HEAD itself, or
    // every method, replaces it.
    if (*r.method == http::verb::get && ex.method() == http::verb::head && !chosen) chosen = &r;
    add_allowed(http::to_string(*r.method));
    if (*r.method == http::verb::get) add_allowed("HEAD");
  }
  if (!chosen) {
    Response res{http::status::method_not_allowed, 11};
    res.set(http::field::allow, allow);
    co_await ex.respond(std::move(res));
    co_return;
  }
  // Values are copied because reading the body moves the request head into another parser. They
  // stay as sent, with percent escapes undecoded.
  std::vector<std::pair<std::string, std::string>> values;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (is_param((*pattern)[i]))
      values.emplace_back((*pattern)[i].substr(1), std::string(segments[i]));
  }
  ex.set_params(std::move(values));
  co_await chosen->handler(ex);
}

http::status ProxyError::status() const {
  switch (kind) {
    case Kind::NoRoute:
      return http::status::not_found;
    case Kind::Upstream:
      return http::status::bad_gateway;
    case Kind::Internal:
      return http::status::internal_server_error;
    case Kind::Stopped:
      return http::status::service_unavailable;
    case Kind::Forbidden:
      return http::status::forbidden;
    case Kind::AtCapacity:
      return http::status::service_unavailable;
  }
  return http::status::internal_server_error;
}

std::string ProxyError::message() const {
  switch (kind) {
    case Kind::NoRoute:
      return "no such route: " + text;
    case Kind::Stopped:
      return "proxy is stopped; POST /api/proxy/start to resume";
    case Kind::AtCapacity:
      return "proxy at capacity (32 concurrent); retry shortly";
    default:
      return text;
  }
}

Response ProxyError::to_response() const {
  nlohmann::json body = {{"error", {{"message", message()}, {"type", "vosh_proxy"}}}};
  // A path echoed in the message may hold invalid UTF-8, on which dump would throw by default;
  // `replace` substitutes those bytes instead.
  return make_response(status(),
                       body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       "application/json");
}

std::optional<ProxyError> dataplane_allowed(const RequestHead& head) {
  // The header's presence alone refuses the request, even if its value is a loopback origin.
  if (head.find(http::field::origin) != head.end()) {
    return ProxyError::forbidden(std::string(ORIGIN_REFUSED));
  }
  auto refused = ProxyError::forbidden(std::string(HOST_REFUSED));
  // An absolute-form target names the host itself, and the Host header is
  // then ignored (RFC 9112 section 3.2.2).
  std::string_view value;
  if (auto absolute = split_absolute_target(head.target())) {
    value = absolute->authority;
  } else {
    auto it = head.find(http::field::host);
    if (it == head.end()) return refused;
    value = it->value();
  }
  if (!ascii_visible_or_tab(value)) return refused;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string_view host;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) return refused;
    // "[::1]:8080" has its bracket at index 4, so three characters from index 1 give "::1".
    host = value.substr(1, close - 1);
    if (host == "::1") return std::nullopt;
    return refused;
  }
  // "localhost:8080" yields "localhost"; without a colon the whole value is taken. The port is not
  // compared.
  host = value.substr(0, value.find(':'));
  if (host == "127.0.0.1" || host == "localhost") return std::nullopt;
  return refused;
}

asio::awaitable<void> dataplane_guard(Exchange& ex, const Handler& next) {
  // A refusal is sent without reading the body; the session discards what is left afterwards.
  if (auto refusal = dataplane_allowed(ex.request())) {
    co_await ex.respond(refusal->to_response());
    co_return;
  }
  co_await next(ex);
}

asio::awaitable<void> healthz(Exchange& ex) {
  co_await ex.respond(make_response(http::status::ok, "ok", "text/plain; charset=utf-8"));
}

asio::awaitable<void> unknown_route(Exchange& ex) {
  co_await ex.respond(ProxyError::no_route(std::string(ex.path())).to_response());
}

Router build_router(AppState app) {
  // Must come before `app` is moved into the data-plane handler below, which would leave `control`
  // moved from.
  Router control = api::router(app.control);

  Router dataplane;
  Handler proxy = dataplane_handler(std::move(app));
  for (const char* path : {"/v1/chat/completions", "/v1/completions", "/v1/responses",
                           "/v1/embeddings", "/v1/messages"}) {
    dataplane.any(path, proxy);
  }
  // Layered before the merge so that the guard covers these routes alone, not "/healthz" or the
  // control routes.
  dataplane.layer(dataplane_guard);

  Router top;
  top.get("/healthz", healthz);
  top.merge(std::move(dataplane));
  top.merge(std::move(control));
  // Set on `top` itself, since merge carries over no fallback.
  top.fallback(unknown_route);
  return top;
}

}  // namespace vosh_daemon
