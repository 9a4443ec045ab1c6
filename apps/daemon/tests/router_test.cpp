/*
 * Covers the request guard, the proxy's error bodies and path routing. The guard and error tests
 * work on request heads and error values directly, without a socket, while the routing tests start
 * a server on a local port and compare the raw text of its replies. That server runs either a
 * small router whose handlers echo a tag, or the router the daemon itself builds, held in a
 * fixture.
 */
#include "router.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace vosh_daemon;
using vosh_test::body_of;
using vosh_test::http_get;
using vosh_test::status_line;

// An empty optional leaves the header out altogether, so a missing Host stays distinct from a Host
// set to "". No target is set; a test that needs one sets it on the returned head.
RequestHead head_with(std::optional<std::string> host, std::optional<std::string> origin = {}) {
  RequestHead h;
  if (host) h.set(http::field::host, *host);
  if (origin) h.set(http::field::origin, *origin);
  return h;
}

// The host must match as a whole: "localhost:7878" passes once its port is set aside, but
// "localhost.example" fails even though it starts with an allowed name. Surrounding spaces and
// tabs are ignored, letter case counts, and the IPv6 loopback address needs its brackets.
TEST(DataplaneAllowed, HostForms) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:7878", true},
      {"127.0.0.1:1", true},
      {"localhost", true},
      {"localhost:7878", true},
      {" localhost ", true},
      {"\tlocalhost", true},
      {"[::1]", true},
      {"[::1]:7878", true},
      {"LOCALHOST", false},
      {"localhost.evil.com", false},
      {"localhost.example", false},
      {"0.0.0.0", false},
      {"127.0.0.2", false},
      {"::1", false},
      {"[::1", false},
      {"", false},
      {std::nullopt, false},
      {"local\x01host", false},
      {"[127.0.0.1]", false},
  };
  for (const auto& [host, allowed] : cases) {
    // The guard returns something that tests false when the request may pass, hence the negation
    // below.
    auto refusal = dataplane_allowed(head_with(host));
    EXPECT_EQ(!refusal, allowed) << host.value_or("<missing>");
    if (refusal) {
      EXPECT_EQ(refusal->message(), HOST_REFUSED);
      EXPECT_EQ(refusal->status(), http::status::forbidden);
    }
  }
}

TEST(DataplaneAllowed, AnAbsoluteFormTargetsAuthorityStandsForTheHost) {
  struct Case {
    std::string target;
    std::optional<std::string> host;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7878/v1/chat/completions", "evil.example", true},
      {"HTTP://localhost/v1/messages?beta=true", std::nullopt, true},
      {"https://[::1]:7878/v1/embeddings", "evil.example", true},
      {"http://evil.example/v1/chat/completions", "127.0.0.1", false},
      {"http://127.0.0.1.evil.example:7878/v1/chat/completions", "127.0.0.1", false},
      {"http://evil.example@127.0.0.1/v1/chat/completions", "127.0.0.1", false},
      {"http:///v1/chat/completions", "127.0.0.1", false},
      {"/v1/chat/completions", "evil.example", false},  // origin form: the Host header counts
  };
  for (const auto& c : cases) {
    RequestHead h = head_with(c.host);
    h.target(c.target);
    auto refusal = dataplane_allowed(h);
    EXPECT_EQ(!refusal, c.allowed) << c.target;
    if (refusal) {
      EXPECT_EQ(refusal->message(), HOST_REFUSED) << c.target;
    }
  }
}

// With host "evil.example" both checks would fail, so the message reveals which one ran first. The
// Origin value is empty here: the header's presence is enough for a refusal.
TEST(DataplaneAllowed, OriginIsCheckedFirst) {
  for (const char* host : {"127.0.0.1", "evil.example"}) {
    auto refusal = dataplane_allowed(head_with(host, ""));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message(), ORIGIN_REFUSED);
  }
}

// The expected messages are written as they appear inside the JSON, so the quotes around "quoted"
// carry their backslashes.
TEST(ProxyError, JsonBodyForEveryKind) {
  const std::pair<ProxyError, std::pair<int, const char*>> cases[] = {
      {ProxyError::no_route("/v1/models"), {404, "no such route: /v1/models"}},
      {ProxyError::upstream("send to x: y"), {502, "send to x: y"}},
      {ProxyError::internal("read body: \"quoted\""), {500, "read body: \\\"quoted\\\""}},
      {ProxyError::stopped(), {503, "proxy is stopped; POST /api/proxy/start to resume"}},
      {ProxyError::at_capacity(), {503, "proxy at capacity (32 concurrent); retry shortly"}},
  };
  for (const auto& [err, expected] : cases) {
    auto res = err.to_response();
    EXPECT_EQ(res.result_int(), expected.first);
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res.body(), std::string(R"({"error":{"message":")") + expected.second +
                              R"(","type":"vosh_proxy"}})");
  }
  // The 49-character message sits between 21 characters of JSON before it and 23 after it, which
  // makes 93.
  EXPECT_EQ(ProxyError::stopped().to_response().body().size(), 93u);
}

// A literal segment beats a parameter whatever the order of registration: "/api/tools/detect" is
// added after "/api/tools/:id" and still wins. The query takes no part in matching, so "zed?x=1"
// gives the id "zed". A trailing slash, different letter case or an empty id segment leads to the
// fallback.
TEST(Router, ParamsExactPathsAndMethods) {
  Router r;
  auto echo = [](std::string tag) {
    // The tag is captured by copy because echo's own parameter is gone by the time a request
    // arrives.
    return [tag](Exchange& ex) -> asio::awaitable<void> {
      std::string body = tag;
      // Routes without ":id" have no such parameter and answer with the bare tag.
      if (auto id = ex.param("id")) body += ":" + std::string(*id);
      co_await ex.respond(make_response(http::status::ok, body, "text/plain"));
    };
  };
  r.post("/api/tools/:id/connect", echo("connect"));
  r.post("/api/tools/reset", echo("reset"));
  r.get("/api/tools/:id", echo("tool"));
  r.get("/api/tools/detect", echo("detect-get"));
  r.fallback(echo("fallback"));
  vosh_test::RunningServer srv(std::move(r));

  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"POST", "/api/tools/codex/connect", "connect:codex"},
      {"POST", "/api/tools/reset", "reset"},
      {"GET", "/api/tools/zed?x=1", "tool:zed"},
      {"GET", "/api/tools/detect", "detect-get"},
      {"GET", "/api/tools/reset/", "fallback"},
      {"GET", "/API/tools/zed", "fallback"},
      {"POST", "/api/tools//connect", "fallback"},
  };
  for (const auto& [method, path, body] : cases) {
    EXPECT_EQ(body_of(http_get(srv.port(), path, "Host: x\r\nContent-Length: 0\r\n", method)), body)
        << method << " " << path;
  }
  // "/api/tools/:id" would accept this GET with the id "reset", but the literal path is chosen
  // first and has only a POST handler, so the answer is 405 and not "tool:reset".
  std::string wrong = http_get(srv.port(), "/api/tools/reset", "Host: x\r\n", "GET");
  EXPECT_EQ(status_line(wrong), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(wrong.find("Allow: POST"), std::string::npos) << wrong;
}

// The daemon's own router, with the forwarding handler replaced by nothing:
// only the guard, /healthz, /api/version and the fallback are exercised.
class DaemonRouter : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so every test gets its own server.
  DaemonRouter()
      : srv_(build_router(
            AppState{nullptr, ControlState::create({"https://u.example", "", 0}, {}, nullptr,
                                                   LogBuffer::create(), "tok")})) {}
  vosh_test::RunningServer srv_;
};

TEST_F(DaemonRouter, HealthzIgnoresTheGuardAndAnswersHead) {
  std::string ok = http_get(srv_.port(), "/healthz", "Host: evil.example\r\nOrigin: x\r\n");
  EXPECT_EQ(status_line(ok), "HTTP/1.1 200 OK");
  EXPECT_NE(ok.find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_EQ(body_of(ok), "ok");

  std::string head = http_get(srv_.port(), "/healthz", "Host: x\r\n", "HEAD");
  EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
  // HEAD reports the length of the "ok" that GET would send, while the body stays empty.
  EXPECT_NE(head.find("Content-Length: 2"), std::string::npos);
  EXPECT_EQ(body_of(head), "");

  std::string post = http_get(srv_.port(), "/healthz", "Host: x\r\nContent-Length: 0\r\n", "POST");
  EXPECT_EQ(status_line(post), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(post.find("Allow: GET,HEAD"), std::string::npos) << post;
}

TEST_F(DaemonRouter, GuardRefusesDataPlaneRequestsUnreadAndFallbackIsJson404) {
  // The header argument also carries the blank line and the two-byte body.
  std::string origin = http_get(
      srv_.port(), "/v1/chat/completions",
      "Host: 127.0.0.1\r\nOrigin: http://a.example\r\nContent-Length: 2\r\n\r\n{}", "POST");
  EXPECT_EQ(status_line(origin), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(body_of(origin).find(ORIGIN_REFUSED), std::string::npos);

  for (const char* path : {"/v1/completions", "/v1/responses", "/v1/embeddings", "/v1/messages"}) {
    std::string host = http_get(srv_.port(), path, "Host: localhost.evil.com\r\n", "DELETE");
    EXPECT_EQ(status_line(host), "HTTP/1.1 403 Forbidden") << path;
    EXPECT_NE(body_of(host).find(HOST_REFUSED), std::string::npos);
  }

  // The guard is tied to particular paths: these requests carry a Host and an Origin it would
  // refuse, yet they get a 404. The trailing slash alone takes "/v1/messages/" out of its reach.
  for (const char* path : {"/v1/models", "/v1/messages/", "/api/nope"}) {
    std::string nf = http_get(srv_.port(), path, "Host: evil.example\r\nOrigin: x\r\n");
    EXPECT_EQ(status_line(nf), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(body_of(nf), ProxyError::no_route(path).to_response().body());
  }
  std::string query = http_get(srv_.port(), "/v1/models?a=b", "Host: x\r\n");
  // The closing quote right after the path shows that the query was dropped from the message.
  EXPECT_NE(body_of(query).find("no such route: /v1/models\""), std::string::npos);
}

TEST_F(DaemonRouter, AbsoluteFormTargetsRouteByTheirPath) {
  std::string version = http_get(srv_.port(), "http://127.0.0.1:7878/api/version", "Host: x\r\n");
  EXPECT_EQ(status_line(version), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(version), R"({"ipc_version":"1.0","daemon_version":"0.3.5"})");
  // The bearer check still guards the control API.
  EXPECT_EQ(status_line(http_get(srv_.port(), "http://127.0.0.1/api/status", "Host: x\r\n")),
            "HTTP/1.1 401 Unauthorized");

  std::string nf = http_get(srv_.port(), "http://127.0.0.1:7878/v1/models?a=b", "Host: x\r\n");
  EXPECT_EQ(body_of(nf), ProxyError::no_route("/v1/models").to_response().body());
  // The Host header alone would pass; the authority in the target decides, as in the direct guard
  // test.
  std::string foreign =
      http_get(srv_.port(), "http://evil.example/v1/chat/completions", "Host: 127.0.0.1\r\n");
  EXPECT_EQ(status_line(foreign), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(body_of(foreign).find(HOST_REFUSED), std::string::npos);
}

// No Authorization header is sent, and unlike "/api/status" this path does not answer 401.
TEST_F(DaemonRouter, VersionIsPublic) {
  std::string v = http_get(srv_.port(), "/api/version", "Host: x\r\n");
  EXPECT_EQ(status_line(v), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(v), R"({"ipc_version":"1.0","daemon_version":"0.3.5"})");
}

}  // namespace
