/*
 * Runs the forwarding proxy against a scripted upstream over loopback sockets and checks what both
 * sides receive. Daemon serves the data-plane routes inside the test process, while DaemonProcess
 * starts the built binary; a FakeUpstream plays the far side through a handler written in the
 * test. A request goes from a raw Client through the proxy to that handler, and the answer is
 * taken apart by parse_response. Gates fix the order of events between the two ends. Counters,
 * activity entries and permits may settle after the answer is out, so many checks poll with
 * eventually first.
 */
#include "proxy.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>

#include "activity_log.hpp"
#include "fake_upstream.hpp"
#include "http_client.hpp"
#include "long_answers.hpp"
#include "state.hpp"
#include "test_support.hpp"

namespace vosh_daemon {
namespace {

using testing::HasSubstr;
using vosh_test::Client;
using vosh_test::FakeUpstream;
using vosh_test::Gate;
using vosh_test::http_chunk;
using vosh_test::http_response;
using vosh_test::ReceivedRequest;
using vosh_test::UpstreamConn;

const char* const kPaths[] = {"/v1/chat/completions", "/v1/completions", "/v1/responses",
                              "/v1/embeddings", "/v1/messages"};

// Object keys are dumped in sorted order, so message comes before type and the text can be
// compared byte for byte.
std::string error_body(std::string_view message) {
  return nlohmann::json({{"error", {{"message", message}, {"type", "vosh_proxy"}}}}).dump();
}

// A response as the tool saw it, with a chunked body decoded.
struct ToolResponse {
  // Stays 0 when no whole response head was received, which callers use to recognise a connection
  // closed unanswered.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;  // the body ended properly (last chunk or full length)

  // Expects a lower-case name, because parse_response lowers the names it stores. Of repeated
  // fields the first is returned; count shows whether there were more.
  std::optional<std::string> header(std::string_view lower) const {
    for (const auto& [n, v] : headers) {
      if (n == lower) return v;
    }
    return std::nullopt;
  }
  std::size_t count(std::string_view lower) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += h.first == lower;
    return n;
  }
};

// Splits raw bytes into head and body without judging them: a response that was cut off gives what
// had arrived, with complete left false.
ToolResponse parse_response(const std::string& raw) {
  ToolResponse r;
  auto end = raw.find("\r\n\r\n");
  // The status is read from bytes 9 to 11, as in "HTTP/1.1 200", so a head shorter than 12 bytes
  // is given up.
  if (end == std::string::npos || end < 12) return r;
  std::string_view head(raw.data(), end);
  r.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::size_t pos = head.find("\r\n");
  // pos stands on the line end before the next field. The last field has no line end after it
  // within the head, so next is npos and the field takes the rest.
  while (pos != std::string_view::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? next : next - pos - 2);
    auto colon = line.find(':');
    std::string name(line.substr(0, colon));
    // tolower is defined only for unsigned char values and EOF, hence the inner cast.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(name, std::string(value));
    pos = next;
  }
  std::string_view rest(raw);
  rest.remove_prefix(end + 4);
  if (r.header("transfer-encoding") == "chunked") {
    // Each turn takes one chunk: the size in hex, a line end, the data and another line end. For a
    // chunk of size 5, eol is 1 and the chunk takes 1 + 2 + 5 + 2 = 10 bytes. With fewer bytes
    // left the answer was cut off, and what has been decoded so far is returned as incomplete.
    for (;;) {
      auto eol = rest.find("\r\n");
      if (eol == std::string_view::npos) return r;
      std::size_t len = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
      if (rest.size() < eol + 2 + len + 2) return r;
      if (len == 0) {
        r.complete = true;
        return r;
      }
      r.body.append(rest.substr(eol + 2, len));
      rest.remove_prefix(eol + 2 + len + 2);
    }
  }
  r.body = std::string(rest);
  // Without chunks only a Content-Length can show that the body is whole. A response with neither
  // stays marked incomplete.
  if (auto cl = r.header("content-length")) r.complete = r.body.size() == std::stoul(*cl);
  return r;
}

// The metrics, the configuration and the proxy state are held by shared pointers, so the copies
// that a Daemon takes still share them with the caller's state.
ControlState make_state(std::string base, std::string key) {
  ControlState s;
  s.activity_log = ActivityLog::create();
  s.proxy_config = std::make_shared<SharedProxyConfig>();
  s.proxy_config->value = vosh_core::ProxyConfig{std::move(base), std::move(key), 0};
  s.metrics = std::make_shared<Metrics>();
  s.proxy_state = std::make_shared<SharedProxyState>();
  return s;
}

// The data-plane routes behind the guard, served in-process; the forwarding client runs on
// an io_context of its own.
class Daemon {
 public:
  explicit Daemon(ControlState state, ProxyOptions options = {}, HttpClientOptions copts = {},
                  ServerOptions limits = {})
      : state_(state), work_(asio::make_work_guard(client_io_)) {
    // The work guard keeps run from returning while no request is pending, so the client thread
    // can start before there is anything to do.
    client_thread_ = std::thread([this] { client_io_.run(); });
    // Keeps proxy settings in the environment of the test run from diverting requests away from
    // the fake upstream.
    copts.use_env_proxy = false;
    AppState app{*HttpClient::create(client_io_.get_executor(), copts), state};
    Router dataplane;
    for (const char* p : kPaths) dataplane.any(p, dataplane_handler(app, options));
    dataplane.layer(dataplane_guard);
    Router top;
    top.merge(std::move(dataplane));
    top.fallback(unknown_route);
    server_.emplace(std::move(top), limits);
  }
  ~Daemon() {
    // The order matters. The server goes first so that no handler can start new work on the
    // client; then the io_context is stopped and its thread joined, because a std::thread that is
    // still joinable ends the program when it is destroyed.
    server_.reset();
    work_.reset();
    client_io_.stop();
    client_thread_.join();
  }

  std::uint16_t port() const { return server_->port(); }
  const ControlState& state() const { return state_; }
  Metrics& metrics() const { return *state_.metrics; }

  // Builds the request by hand so that tests control its bytes. The extra text must be whole
  // header lines, each with its line end.
  std::string request_text(std::string method, std::string target, std::string body = "",
                           std::string extra = "") const {
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n" + extra;
    // A POST states its length even when it is empty; other methods do so only when they carry a
    // body.
    if (!body.empty() || method == "POST") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // Connection: close makes the daemon end the connection after the answer, which is what lets
    // read_to_eof return.
    return req + "Connection: close\r\n\r\n" + body;
  }
  // Uses a new connection for each call. A connection closed without an answer gives status 0.
  ToolResponse call(std::string method, std::string target, std::string body = "",
                    std::string extra = "") const {
    Client c(port());
    c.send(request_text(method, target, body, extra));
    return parse_response(c.read_to_eof());
  }

 private:
  // client_io_ is declared before work_, which is built from it and must be destroyed before it;
  // server_ comes last and is filled in only once the client exists.
  ControlState state_;
  asio::io_context client_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread client_thread_;
  std::optional<vosh_test::RunningServer> server_;
};

// Waits for a counter the server sets after it has already answered the tool.
template <class F>
bool eventually(F pred) {
  // The wait ends as soon as the condition holds; the 20 seconds run out only when it does not,
  // and then the result is false.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Permits currently free, counted by taking and returning them.
std::ptrdiff_t free_slots() {
  // The permits belong to the process and not to one Daemon. While this function holds them an
  // arriving request would find none, so call it only when no request is about to start.
  std::ptrdiff_t n = 0;
  while (data_plane_slots().try_acquire()) ++n;
  if (n > 0) data_plane_slots().release(n);
  return n;
}

TEST(ProxyTables, UpstreamPathAndHopByHop) {
  for (const char* p : kPaths) {
    EXPECT_EQ(upstream_path(p),
              std::string_view(p) == "/v1/messages" ? "/anthropic/v1/messages" : p);
  }
  // Only the exact path is mapped; with a slash at the end it is passed on unchanged.
  EXPECT_EQ(upstream_path("/v1/messages/"), "/v1/messages/");
  for (const char* n : {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                        "te", "trailers", "transfer-encoding", "upgrade"}) {
    EXPECT_TRUE(is_hop_by_hop(n)) << n;
    EXPECT_TRUE(is_hop_by_hop_response(n)) << n;
  }
  // The length field of a request is dropped because the proxy reads the whole body and the length
  // is stated anew, while the length in an answer is relayed.
  EXPECT_TRUE(is_hop_by_hop("content-length"));
  EXPECT_FALSE(is_hop_by_hop_response("content-length"));
  EXPECT_FALSE(is_hop_by_hop("authorization"));
  EXPECT_FALSE(is_hop_by_hop("accept-encoding"));
}

TEST(Proxy, ForwardsRequestAndRelaysJsonAnswerByteForByte) {
  const std::string answer =
      R"({"model":"m-body","usage":{"prompt_tokens":10,"completion_tokens":5},"x":"\u00e9"})";
  FakeUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
    c.write(http_response(200, answer,
                          "Set-Cookie: a=1\r\nSet-Cookie: b=2\r\nConnection: keep-alive\r\n"
                          "x-vosh-tier-used: vosh-standard\r\nx-vosh-cost-usd: 0.25\r\n"));
  });
  Daemon d(make_state(up.url(), "sk-test"));
  const std::string body = R"({"model":"vosh-fast","messages":[]})";
  // The query has an escaped slash and an empty value, which decoding and rebuilding it could
  // change. Accept is sent twice, and TE is a hop-by-hop field that must not go further.
  auto r = d.call("POST", "/v1/chat/completions?b=%2F&a=", body,
                  "Authorization: Bearer tool-own\r\nAccept: text/a\r\nAccept: text/b\r\n"
                  "TE: trailers\r\nX-Api-Key: tool-key\r\nAccept-Encoding: gzip\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, answer);
  EXPECT_EQ(r.header("content-length"), std::to_string(answer.size()));
  // A repeated field keeps only its last value, here for Set-Cookie and below for Accept on the
  // way up.
  EXPECT_EQ(r.count("set-cookie"), 1u);
  EXPECT_EQ(r.header("set-cookie"), "b=2");

  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& u = reqs[0];
  EXPECT_EQ(u.method, "POST");
  EXPECT_EQ(u.target, "/v1/chat/completions?b=%2F&a=");
  // The tool's own authorization is replaced by the configured key, and exactly one such field
  // goes out.
  EXPECT_EQ(u.header("authorization"), "Bearer sk-test");
  EXPECT_EQ(u.count("authorization"), 1u);
  EXPECT_EQ(u.header("host"), "127.0.0.1:" + std::to_string(up.port()));
  EXPECT_EQ(u.count("accept"), 1u);
  EXPECT_EQ(u.header("accept"), "text/b");
  EXPECT_FALSE(u.header("te").has_value());
  EXPECT_EQ(u.header("x-api-key"), "tool-key");
  EXPECT_EQ(u.header("accept-encoding"), "gzip");
  EXPECT_EQ(u.header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(u.body, body);

  ASSERT_TRUE(eventually([&] { return d.state().activity_log->size() == 1; }));
  auto e = *d.state().activity_log->most_recent();
  // Model and token counts come from the answer's body, tier and cost from its x-vosh headers.
  EXPECT_EQ(e.summary.model_used, "m-body");
  EXPECT_EQ(e.summary.tier_used, "vosh-standard");
  EXPECT_EQ(e.summary.cost_usd, 0.25);
  EXPECT_EQ(e.tokens_in, 10u);
  EXPECT_EQ(e.tokens_out, 5u);
  EXPECT_EQ(e.status_code, 200);
  EXPECT_FALSE(e.summary.tool_id.has_value());
  EXPECT_EQ(d.metrics().requests_total, 1u);
  EXPECT_EQ(d.metrics().requests_ok, 1u);
  EXPECT_EQ(d.metrics().bytes_in, body.size());
  EXPECT_EQ(d.metrics().in_flight, 0u);
}

// The path of the base URL stays in front of each target, the messages path gets /anthropic after
// it, and the query is kept as written, even when it is a lone question mark.
TEST(Proxy, MapsPathsKeepsQueriesAndMethods) {
  FakeUpstream up(
      [](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(200, "{}")); });
  Daemon d(make_state(up.url("/prefix"), ""));
  struct Case {
    std::string method, target, upstream_target;
  } cases[] = {
      {"POST", "/v1/messages?beta=true", "/prefix/anthropic/v1/messages?beta=true"},
      {"POST", "/v1/embeddings?", "/prefix/v1/embeddings?"},
      {"DELETE", "/v1/responses", "/prefix/v1/responses"},
      {"GET", "/v1/completions?a=b&a=c", "/prefix/v1/completions?a=b&a=c"},
  };
  for (const auto& c : cases) {
    auto r = d.call(c.method, c.target, "", "Authorization: Bearer tool\r\n");
    EXPECT_EQ(r.status, 200) << c.target;
    auto reqs = up.requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, c.method);
    EXPECT_EQ(reqs.back().target, c.upstream_target);
    // An empty key sends no authorization at all, not the tool's.
    EXPECT_FALSE(reqs.back().header("authorization").has_value()) << c.target;
  }
}

TEST(Proxy, AbsoluteFormTargetsAreForwardedByTheirPathAndQuery) {
  FakeUpstream up(
      [](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(200, "{}")); });
  Daemon d(make_state(up.url("/prefix"), ""));
  // A target may also be a full URL. Its host has to be the daemon's own; the path and query then
  // go upstream under the configured base.
  const std::string self = "http://127.0.0.1:" + std::to_string(d.port());
  auto r = d.call("POST", self + "/v1/chat/completions?api-version=2", "{}");
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests().back().target, "/prefix/v1/chat/completions?api-version=2");

  auto foreign = d.call("POST", "http://evil.example/v1/chat/completions", "{}");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, error_body(HOST_REFUSED));
  EXPECT_EQ(up.requests().size(), 1u);
}

TEST(Proxy, RelaysStatusesAndCountsOutcomes) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest& r) {
    // The wanted status is the last part of the target; the pointer skips the 16 characters of
    // /v1/responses?s= in front of it.
    int status = std::atoi(r.target.c_str() + std::string("/v1/responses?s=").size());
    // A 204 has no body by definition, so it must be relayed without waiting for one.
    c.write(status == 204
                ? "HTTP/1.1 204 No Content\r\n\r\n"
                : http_response(status, "x", "Keep-Alive: timeout=5\r\nUpgrade: h2c\r\n"));
  });
  Daemon d(make_state(up.url(), "k"));
  struct Case {
    int status;
    // 204 and 299 count as ok, while a relayed 301 counts as an error just like 404 and 500.
    bool ok;
  } cases[] = {{404, false}, {500, false}, {204, true}, {299, true}, {301, false}};
  std::uint64_t ok = 0, err = 0;
  for (const auto& c : cases) {
    auto r = d.call("POST", "/v1/responses?s=" + std::to_string(c.status));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.complete) << c.status;
    EXPECT_FALSE(r.header("keep-alive").has_value()) << c.status;
    EXPECT_FALSE(r.header("upgrade").has_value()) << c.status;
    (c.ok ? ok : err)++;
    EXPECT_EQ(d.metrics().requests_ok, ok);
    EXPECT_EQ(d.metrics().requests_err, err);
  }
  EXPECT_EQ(d.metrics().requests_total, std::size(cases));
}

TEST(Proxy, ErrorsAnswerWithTheirJsonBodyAndCountAsDocumented) {
  // Nothing listens on this port, so a connect to it is refused at once.
  std::uint16_t dead_port = vosh_test::free_port();
  std::string dead = "http://127.0.0.1:" + std::to_string(dead_port);
  struct Case {
    const char* what;
    std::string base, key;
    bool stopped;
    int status;
    std::string message;
    // Whether the request reaches the counters. One turned down before the send, because the proxy
    // is stopped or the key cannot be a header value, does not; a send that fails does.
    bool counted;
  } cases[] = {
      {"stopped", dead, "k", true, 503, "proxy is stopped; POST /api/proxy/start to resume", false},
      {"key with a line feed", dead, "a\nb", false, 500, "invalid api key bytes", false},
      {"unreachable", dead, "k", false, 502,
       "send to " + dead + "/v1/chat/completions: connect to 127.0.0.1:" +
           std::to_string(dead_port) + ": Connection refused",
       true},
      {"base not a URL", "not-a-url", "k", false, 502,
       "send to not-a-url/v1/chat/completions: invalid URL: missing scheme", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets fresh state, so the counters checked below start at 0.
    auto state = make_state(c.base, c.key);
    if (c.stopped) state.proxy_state->value = ProxyState::Stopped;
    Daemon d(state);
    auto r = d.call("POST", "/v1/chat/completions", "{}");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, error_body(c.message));
    // The guard is dropped once the answer is out.
    EXPECT_TRUE(eventually([&] { return d.metrics().in_flight == 0; }));
    EXPECT_EQ(d.metrics().requests_total, c.counted ? 1u : 0u);
    EXPECT_EQ(d.metrics().requests_err, c.counted ? 1u : 0u);
    EXPECT_EQ(d.metrics().bytes_out, 0u);  // the daemon's own answer relays nothing
    EXPECT_EQ(d.state().activity_log->size(), 0u);
  }
  auto stopped = error_body("proxy is stopped; POST /api/proxy/start to resume");
  // The message has 49 bytes and the JSON around it 44.
  EXPECT_EQ(stopped.size(), 93u);
}

// Upstream answers that cannot be relayed as they are. Each is the 502 of a failed send; its
// connection is closed with nothing more written into it, and the next request on the same
// pool gets its own answer.
TEST(Proxy, AnswersThatCannotBeRelayedAreA502AndLeaveThePoolClean) {
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n";
  struct Case {
    const char* name;
    std::string answer;  // empty: interim answers until the tool has its own, then a 200
    std::string error;
  } cases[] = {
      {"unasked switch",
       "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n\r\n",
       "upstream switched protocols unasked (101)"},
      {"gzip, chunked",
       head + "transfer-encoding: gzip, chunked\r\n\r\n" +
           http_chunk(std::string("\x1f\x8b\x08\x00", 4)) + "0\r\n\r\n",
       "response body has a transfer coding other than chunked"},
      {"endless 100 Continue", "", "read response head: operation timed out"},
  };
  HttpClientOptions short_head;
  // The interim answers come every 50 ms, well inside this limit, so the case passes only if the
  // limit covers the whole wait for the final head and does not start again with each 100.
  short_head.read_timeout = std::chrono::milliseconds(250);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The upstream's handler uses the gate, the mutex and the string while the test goes on, so
    // they are declared before it and outlive it.
    Gate answered;
    std::mutex mu;
    std::string leaked;  // what reached the first connection after its answer
    FakeUpstream up([&](UpstreamConn& conn, const ReceivedRequest& r) {
      if (r.target.ends_with("?next")) return conn.write(http_response(200, "own answer"));
      if (c.answer.empty()) {
        // Bounded at 400 waits of 50 ms, 20 seconds in all, in case the tool never gets its
        // answer.
        for (int i = 0; i < 400 && !answered.wait(std::chrono::milliseconds(50)); ++i) {
          conn.write("HTTP/1.1 100 Continue\r\n\r\n");
        }
      }
      conn.write(c.answer.empty() ? http_response(200, "late") : c.answer);
      // As the far side of a switched connection would: take any bytes and answer them.
      char buf[4096];
      while (std::size_t n = conn.read_some(buf, sizeof buf)) {
        {
          std::lock_guard lock(mu);
          leaked.append(buf, n);
        }
        conn.write(http_response(200, "far side"));
      }
      conn.close_after();
    });
    Daemon d(make_state(up.url(), "k"), {}, short_head);
    auto first = d.call("POST", "/v1/chat/completions?first", "{}");
    answered.open();
    EXPECT_EQ(first.status, 502);
    EXPECT_EQ(first.body,
              error_body("send to " + up.url("/v1/chat/completions?first") + ": " + c.error));
    auto next = d.call("POST", "/v1/chat/completions?next", "{}");
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, "own answer");
    // Waiting for the close first makes the check below final: no more bytes can be added to
    // leaked after it.
    EXPECT_TRUE(up.wait_closed(1));
    std::lock_guard lock(mu);
    EXPECT_EQ(leaked, "");
  }
}

TEST(Proxy, RestartingStateStillForwards) {
  FakeUpstream up(
      [](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(200, "ok")); });
  auto state = make_state(up.url(), "k");
  // A restart in progress does not refuse requests the way the stopped state does.
  state.proxy_state->value = ProxyState::Restarting;
  Daemon d(state);
  EXPECT_EQ(d.call("POST", "/v1/chat/completions", "{}").body, "ok");
}

TEST(Proxy, BodyLimitIsExact) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest& r) {
    c.write(http_response(200, std::to_string(r.body.size())));
  });
  Daemon d(make_state(up.url(), "k"));
  // The upstream answers with the number of bytes it received, which shows that a body of exactly
  // the limit goes through whole.
  auto at_limit = d.call("POST", "/v1/embeddings", std::string(DATAPLANE_BODY_LIMIT, 'a'));
  EXPECT_EQ(at_limit.status, 200);
  EXPECT_EQ(at_limit.body, std::to_string(DATAPLANE_BODY_LIMIT));
  auto over = d.call("POST", "/v1/embeddings", std::string(DATAPLANE_BODY_LIMIT + 1, 'a'));
  EXPECT_EQ(over.status, 500);
  EXPECT_EQ(over.body, error_body("read body: length limit exceeded"));
  EXPECT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(d.metrics().requests_total, 2u);
  EXPECT_EQ(d.metrics().requests_err, 1u);
  // The refused body adds nothing here, although its request is in requests_total and
  // requests_err.
  EXPECT_EQ(d.metrics().bytes_in, DATAPLANE_BODY_LIMIT);
}

struct BadChunkCase {
  const char* name;
  std::string body;  // the chunked body as sent, after the head
};

// Failure output and test lists show the case's name instead of its raw bytes.
void PrintTo(const BadChunkCase& c, std::ostream* os) {
  *os << c.name;
}

class ProxyBadChunkedBody : public testing::TestWithParam<BadChunkCase> {};

// The request does not ask for the connection to be closed, so the daemon itself must end it.
// After a broken chunk there is no telling where a next request would begin.
TEST_P(ProxyBadChunkedBody, AnswersWithTheReadersErrorAndCountsAFailure) {
  FakeUpstream up(
      [](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(200, "ok")); });
  Daemon d(make_state(up.url(), "k"));
  Client c(d.port());
  c.send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
      GetParam().body);
  auto r = parse_response(c.read_to_eof());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, error_body("read body: bad chunk"));
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(d.metrics().requests_total, 1u);
  EXPECT_EQ(d.metrics().requests_err, 1u);
  // The body is read in full before the upstream is contacted, so a broken one never gets that
  // far.
  EXPECT_TRUE(up.requests().empty());
}

// The last case gives a size of 2 for three bytes, so c stands where the line end should be.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyBadChunkedBody,
    testing::Values(BadChunkCase{"SizeNotHex", "zz\r\nabc\r\n0\r\n\r\n"},
                    BadChunkCase{"SizeOverflows", "1ffffffffffffffff\r\nabc\r\n0\r\n\r\n"},
                    BadChunkCase{"DataLongerThanItsSize", "2\r\nabc\r\n0\r\n\r\n"}),
    [](const testing::TestParamInfo<BadChunkCase>& info) { return info.param.name; });

struct HostileCase {
  const char* name;
  std::string sent;           // everything the tool sends on its connection
  int status;                 // of the one answer it gets before the close
  std::size_t upstream_seen;  // requests the upstream received
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

// Ends without the empty line, so each case can add its own framing fields.
const std::string kHead = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n";
// A second request that must never run, with the key, after a head read one way too many.
const std::string kSmuggled =
    "POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";

std::string chunked(std::string body) {
  return kHead + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + body;
}
// A chunk extension of exactly `n` bytes, its ";" included.
std::string extension(std::size_t n) {
  // The prefix takes 3 bytes, so 4096 gives 4093 letters. n must be at least 3, or the subtraction
  // wraps.
  return ";e=" + std::string(n - 3, 'x');
}
// A trailer field that counts `n` bytes with its ": " and line end.
std::string trailer(std::size_t n) {
  // Five bytes of name and separator and two of line end surround the n - 7 letters, so n must be
  // at least 7.
  return "x-t: " + std::string(n - 7, 'v') + "\r\n";
}

class ProxyHostileRequest : public testing::TestWithParam<HostileCase> {};

// Several cases put a second request right behind the first. If the daemon took the first one to
// end in the wrong place, the second would be answered too or reach the upstream, so both are
// checked.
TEST_P(ProxyHostileRequest, GetsOneAnswerThenTheCloseAndTheUpstreamOnlyWhatIsWellFramed) {
  const HostileCase& c = GetParam();
  FakeUpstream up([](UpstreamConn& u, const ReceivedRequest& r) {
    u.write(http_response(200, "got " + std::to_string(r.body.size())));
  });
  Daemon d(make_state(up.url(), "sk-secret"));
  Client tool(d.port());
  tool.send(c.sent);
  const std::string raw = tool.read_to_eof();
  auto r = parse_response(raw);
  EXPECT_EQ(r.status, c.status) << raw.substr(0, 200);
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << raw;
  EXPECT_EQ(up.requests().size(), c.upstream_seen);
  if (c.upstream_seen > 0) {
    EXPECT_EQ(up.requests()[0].body, "{}");
  }
}

// Requests with doubtful framing or a second Host get a 400 and never go upstream. Extensions and
// trailers share one bound: half of CHUNK_META_LIMIT in each is accepted, while two trailers that
// together go one byte past the limit are not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyHostileRequest,
    testing::Values(
        HostileCase{"CodingAfterChunked",
                    kHead + "Transfer-Encoding: chunked, identity\r\n\r\n" + kSmuggled, 400, 0},
        HostileCase{
            "UnknownCodingWithALength",
            kHead + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + kSmuggled,
            400, 0},
        HostileCase{
            "ChunkedTwice",
            kHead + "Transfer-Encoding: chunked, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + kSmuggled,
            400, 0},
        HostileCase{"FoldedCodingAfterChunked",
                    kHead + "Transfer-Encoding: chunked\r\n , identity\r\n\r\n" + kSmuggled, 400,
                    0},
        HostileCase{"FoldedChunkedWithALength",
                    kHead +
                        "Transfer-Encoding: x\r\n chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" +
                        kSmuggled,
                    400, 0},
        HostileCase{"AnyFoldedLine",
                    kHead + "X-A: 1\r\n\t2\r\nContent-Length: 2\r\n\r\n{}" + kSmuggled, 400, 0},
        HostileCase{
            "SecondHost",
            "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n"
            "Content-Length: 2\r\n\r\n{}" +
                kSmuggled,
            400, 0},
        HostileCase{"OneExtensionPastTheBound",
                    chunked("2" + extension(CHUNK_META_LIMIT + 1) + "\r\n{}\r\n0\r\n\r\n"), 400, 0},
        HostileCase{"ExtensionsThatAddUpPastTheBound", chunked([] {
                      std::string b;
                      // The loop also runs when n equals the limit, which gives one extension more
                      // than fits, so together they exceed the bound.
                      for (std::size_t n = 0; n <= CHUNK_META_LIMIT; n += 4096)
                        b += "1" + extension(4096) + "\r\nx\r\n";
                      return b + "0\r\n\r\n";
                    }()),
                    400, 0},
        HostileCase{"ExtensionLongerThanTheReadBuffer",
                    chunked("2" + extension(4 * READ_BUFFER_LIMIT) + "\r\n{}\r\n0\r\n\r\n"), 400,
                    0},
        HostileCase{"TrailersPastTheBound",
                    chunked("2\r\n{}\r\n0\r\n" + trailer(CHUNK_META_LIMIT / 2) +
                            trailer(CHUNK_META_LIMIT / 2 + 1) + "\r\n"),
                    400, 0},
        HostileCase{"TrailersLongerThanTheReadBuffer",
                    chunked("2\r\n{}\r\n0\r\n" + trailer(4 * READ_BUFFER_LIMIT) + "\r\n"), 400, 0},
        // Kept as they are: the bound exactly, and codings that end in chunked.
        HostileCase{"ExtensionsAndTrailersAtTheBound",
                    chunked("2" + extension(CHUNK_META_LIMIT / 2) + "\r\n{}\r\n0\r\n" +
                            trailer(CHUNK_META_LIMIT / 2) + "\r\n"),
                    200, 1},
        HostileCase{
            "CodingBeforeChunked",
            kHead + "Transfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n"
                    "\r\n2;a=b\r\n{}\r\n0\r\nx-t: 1\r\n\r\n",
            200, 1}),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

TEST(Proxy, StalledRequestBodyGivesUpAndFreesItsPermit) {
  FakeUpstream up(
      [](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(200, "ok")); });
  ProxyOptions fast;
  fast.body_inactivity = std::chrono::seconds(1);
  Daemon d(make_state(up.url(), "k"), fast);
  Client c(d.port());
  std::string req = d.request_text("POST", "/v1/chat/completions", std::string(10, 'x'));
  c.send(req.substr(0, req.size() - 7));  // three of ten body bytes, then silence
  c.read_to_eof();
  // The permit goes back last, after the counters.
  ASSERT_TRUE(eventually([&] { return free_slots() == DATA_PLANE_SLOTS; }));
  EXPECT_EQ(d.metrics().in_flight, 0u);
  EXPECT_EQ(d.metrics().requests_total, 1u);
  EXPECT_EQ(d.metrics().requests_err, 1u);
  EXPECT_TRUE(up.requests().empty());
}

TEST(Proxy, ARequestBodyClosedAtTheConnectionCapGivesItsPermitBack) {
  FakeUpstream up(
      [](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(200, "ok")); });
  ServerOptions limits;
  limits.max_connections = 1;
  Daemon d(make_state(up.url(), "k"), {}, {}, limits);
  Client slow(d.port());
  std::string req = d.request_text("POST", "/v1/chat/completions", std::string(100, 'x'));
  slow.send(req.substr(0, req.size() - 97));  // three of a hundred body bytes, then silence
  // Counted in flight once it holds its permit and reads its body.
  ASSERT_TRUE(eventually([&] { return d.metrics().in_flight == 1u; }));

  // At the cap a new connection is closed unanswered until the waiting body makes room.
  ToolResponse other;
  // Tries for up to 20 seconds. Status 0 means that the call was closed unanswered, and any other
  // status ends the loop.
  for (int i = 0; i < 2000 && other.status == 0; ++i) {
    other = d.call("POST", "/v1/nope", "{}");
    if (other.status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The path is unknown, so a 404 shows that the daemon itself answered the new connection.
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(slow.read_to_eof(), "");
  ASSERT_TRUE(eventually([&] { return d.metrics().in_flight == 0u; }));
  EXPECT_TRUE(eventually([&] { return free_slots() == DATA_PLANE_SLOTS; }));
  EXPECT_TRUE(up.requests().empty());
}

TEST(Proxy, StreamsEachEventBeforeTheNextAndRecordsUsageFromTheLastOne) {
  const std::vector<std::string> events = {
      "data: {\"model\":\"m-stream\",\"choices\":[]}\n\n", "data: {\"choices\":[{\"x\":1}]}\n\n",
      "data: {\"usage\":{\"input_tokens\":7,\"output_tokens\":3}}\n\ndata: [DONE]\n\n"};
  // There is one gate per event. The upstream passes it only after the tool has read that event,
  // so a proxy that collected events before relaying them would stall here.
  std::vector<Gate> gates(events.size());
  FakeUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
    c.write(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
        "transfer-encoding: chunked\r\n\r\n");
    for (std::size_t i = 0; i < events.size(); ++i) {
      c.write(http_chunk(events[i]));
      // If the gate does not open, the handler leaves without the last chunk, and the response
      // ends up incomplete.
      if (!gates[i].wait()) return;
    }
    c.write("0\r\n\r\n");
  });
  Daemon d(make_state(up.url(), "k"));
  Client tool(d.port());
  tool.send(d.request_text("POST", "/v1/messages", R"({"model":"asked"})"));
  std::string raw;
  for (std::size_t i = 0; i < events.size(); ++i) {
    // The event must arrive while the upstream still holds back the next one.
    raw += tool.read_until(events[i]);
    ASSERT_THAT(raw, HasSubstr(events[i])) << i;
    gates[i].open();
  }
  raw += tool.read_to_eof();
  auto r = parse_response(raw);
  EXPECT_EQ(r.header("transfer-encoding"), "chunked");
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, events[0] + events[1] + events[2]);
  ASSERT_TRUE(eventually([&] { return d.state().activity_log->size() == 1; }));
  auto e = *d.state().activity_log->most_recent();
  // The model comes from the first event and the counts from the last, so usage has to be gathered
  // over the whole stream.
  EXPECT_EQ(e.summary.model_used, "m-stream");
  EXPECT_EQ(e.summary.tier_used, "asked");  // no tier header: the requested model
  EXPECT_EQ(e.tokens_in, 7u);
  EXPECT_EQ(e.tokens_out, 3u);
}

TEST(Proxy, LongAnswersAreRelayedByteForByteAndRecordedWithTheirUsage) {
  struct Case {
    const char* what;
    const char* path;
    std::string answer;
    bool stream;  // chunked in pieces of 16 KiB, else one body with its length
    const char* model;
    std::uint32_t tokens_in;
    std::uint32_t tokens_out;
  };
  // The final event of a stream repeats the whole text in one line: 20000 pieces of 7 bytes make
  // 140000 bytes before the usage. In the embeddings answer the model and the usage follow about 3
  // MB of numbers.
  const Case cases[] = {
      {"Responses stream of 12000 deltas", "/v1/responses", responses_stream(12000), true,
       "gpt-5-codex", 1200, 20000},
      {"Responses stream of 20000 deltas", "/v1/responses", responses_stream(20000), true,
       "gpt-5-codex", 1200, 20000},
      {"3 MB embeddings answer", "/v1/embeddings", embeddings_answer(), false,
       "text-embedding-3-small", 4321, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpstream up([&](UpstreamConn& conn, const ReceivedRequest&) {
      if (!c.stream) {
        conn.write(http_response(200, c.answer, "content-type: application/json\r\n"));
        return;
      }
      conn.write(
          "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
          "transfer-encoding: chunked\r\n\r\n");
      // Slices of 16384 bytes ignore event borders, so events and even words are split between
      // chunks.
      for (std::size_t at = 0; at < c.answer.size(); at += 16384) {
        conn.write(http_chunk(c.answer.substr(at, 16384)));
      }
      conn.write("0\r\n\r\n");
    });
    Daemon d(make_state(up.url(), "k"));
    auto r = d.call("POST", c.path, R"({"model":"asked"})");
    EXPECT_EQ(r.status, 200);
    // A plain comparison, because EXPECT_EQ would print megabytes on a failure.
    EXPECT_TRUE(r.body == c.answer) << "relayed " << r.body.size() << " of " << c.answer.size();
    ASSERT_TRUE(eventually([&] { return d.state().activity_log->size() == 1; }));
    auto e = *d.state().activity_log->most_recent();
    EXPECT_EQ(e.summary.model_used, c.model);
    EXPECT_EQ(e.tokens_in, c.tokens_in);
    EXPECT_EQ(e.tokens_out, c.tokens_out);
  }
}

struct BytesOutCase {
  const char* name;
  const char* method;
  int status;
  bool chunked;                     // else the head declares the pieces' total length
  std::vector<std::string> pieces;  // each one written once the tool has the one before
};

void PrintTo(const BytesOutCase& c, std::ostream* os) {
  *os << c.name;
}

class ProxyBytesOut : public testing::TestWithParam<BytesOutCase> {};

TEST_P(ProxyBytesOut, CountsTheBodyBytesTheToolGot) {
  const BytesOutCase& c = GetParam();
  std::string whole;
  for (const auto& p : c.pieces) whole += p;
  // Gate i opens when the tool has piece i, and the upstream waits at it before sending piece i +
  // 1.
  std::vector<Gate> gates(c.pieces.size());
  FakeUpstream up([&](UpstreamConn& u, const ReceivedRequest& r) {
    std::string head = "HTTP/1.1 " + std::to_string(c.status) + " X\r\n" +
                       (c.chunked ? std::string("transfer-encoding: chunked\r\n")
                                  : "content-length: " + std::to_string(whole.size()) + "\r\n") +
                       "\r\n";
    if (r.method == "HEAD") {
      u.write(head);
      return;
    }
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0 && !gates[i - 1].wait()) return;
      // The head leaves in one write with the first piece, so the proxy may get both in a single
      // read.
      u.write((i == 0 ? head : "") + (c.chunked ? http_chunk(c.pieces[i]) : c.pieces[i]));
    }
    if (c.chunked) u.write("0\r\n\r\n");
  });
  Daemon d(make_state(up.url(), "k"));
  Client tool(d.port());
  tool.send(d.request_text(c.method, "/v1/chat/completions"));
  // A HEAD answer declares the length of a body it does not carry.
  const std::string expected = std::string_view(c.method) == "HEAD" ? "" : whole;
  std::string raw;
  // Stops before the last piece, which read_to_eof collects together with the end of the response.
  for (std::size_t i = 0; i + 1 < c.pieces.size(); ++i) {
    raw += tool.read_until(c.pieces[i]);
    gates[i].open();
  }
  raw += tool.read_to_eof();
  auto r = parse_response(raw);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, expected);
  // The entry is recorded after the last piece has been counted.
  ASSERT_TRUE(eventually([&] { return d.state().activity_log->size() == 1; }));
  // The counter takes the body alone, without the head or the chunk framing. The three writes of
  // the declared length add up to 10 + 9 + 9 = 28 bytes, and the chunked stream to 15 + 15 + 14 =
  // 44.
  EXPECT_EQ(d.metrics().bytes_out, expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyBytesOut,
    testing::Values(BytesOutCase{"JsonInHandWithItsHead",
                                 "POST",
                                 200,
                                 false,
                                 {R"({"id":"c1","choices":[{"message":{"content":"hi"}}]})"}},
                    BytesOutCase{"ErrorStatusBodyIsRelayedToo",
                                 "POST",
                                 429,
                                 false,
                                 {R"({"error":{"message":"slow down"}})"}},
                    BytesOutCase{"DeclaredLengthInThreeWrites",
                                 "POST",
                                 200,
                                 false,
                                 {"{\"part\":1,", "\"part\":2,", "\"part\":3}"}},
                    BytesOutCase{
                        "ChunkedStreamWithoutItsFraming",
                        "POST",
                        200,
                        true,
                        {"data: {\"n\":1}\n\n", "data: {\"n\":2}\n\n", "data: [DONE]\n\n"}},
                    BytesOutCase{"HeadAnswerHasNoBody", "HEAD", 200, false, {R"({"id":"c1"})"}}),
    [](const testing::TestParamInfo<BytesOutCase>& info) { return info.param.name; });

TEST(Proxy, UpstreamFailureMidBodyCutsTheToolsResponseAndRecordsOnce) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest&) {
    c.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" +
            http_chunk("data: {\"model\":\"m1\"}\n\n"));
    c.close_after();  // ends the connection without the last chunk
  });
  Daemon d(make_state(up.url(), "k"));
  auto r = d.call("POST", "/v1/chat/completions", "{}");
  // The 200 had already gone out when the upstream failed, so the tool can see the failure only by
  // the missing last chunk.
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.body, "data: {\"model\":\"m1\"}\n\n");
  ASSERT_TRUE(eventually([&] { return d.state().activity_log->size() == 1; }));
  EXPECT_EQ(d.state().activity_log->most_recent()->summary.model_used, "m1");
  EXPECT_EQ(d.state().activity_log->most_recent()->status_code, 200);
  // The outcome is counted by the status in the head, so the cut answer is still an ok one.
  EXPECT_EQ(d.metrics().requests_ok, 1u);
}

TEST(Proxy, ToolAbandoningAStreamStillRecordsOneEntry) {
  Gate tool_gone;
  FakeUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
    c.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" +
            http_chunk("data: {\"model\":\"half\",\"usage\":{\"prompt_tokens\":4}}\n\n"));
    tool_gone.wait();
    // Keep writing until the daemon drops this upstream connection.
    for (int i = 0; i < 1000; ++i) c.write(http_chunk(std::string(4096, 'z')));
  });
  Daemon d(make_state(up.url(), "k"));
  {
    // The inner scope ends the tool's connection when the Client is destroyed, while the answer is
    // still running.
    Client tool(d.port());
    tool.send(d.request_text("POST", "/v1/chat/completions", "{}"));
    // This matches in the body: the head ends in CR LF CR LF, which has no two line feeds in a
    // row.
    tool.read_until("\n\n");
  }
  // Opened only now, so that the upstream's next writes meet a tool that has left.
  tool_gone.open();
  ASSERT_TRUE(eventually([&] { return d.state().activity_log->size() == 1; }));
  auto e = *d.state().activity_log->most_recent();
  // What had been relayed before the tool left is enough for the entry.
  EXPECT_EQ(e.summary.model_used, "half");
  EXPECT_EQ(e.tokens_in, 4u);
  up.drop_connections();
}

TEST(Proxy, ToolLeavingWhileTheUpstreamIsSilentClosesTheUpstreamConnection) {
  // After its first piece the upstream only waits: the daemon's close is all that ends it.
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest&) {
    c.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" +
            http_chunk("data: {\"model\":\"quiet\"}\n\n"));
    // With nothing more to relay, the daemon cannot learn of the tool's leaving through a failed
    // write; it has to watch the connection.
    c.wait_for_peer_close();
  });
  Daemon d(make_state(up.url(), "k"));
  {
    Client tool(d.port());
    tool.send(d.request_text("POST", "/v1/chat/completions", "{}"));
    tool.read_until("\n\n");
  }
  EXPECT_TRUE(up.wait_closed(1));
  ASSERT_TRUE(eventually([&] { return d.state().activity_log->size() == 1; }));
  EXPECT_EQ(d.state().activity_log->most_recent()->summary.model_used, "quiet");
  EXPECT_EQ(d.metrics().requests_ok, 1u);
}

TEST(Proxy, ToolResetMidStreamCountsOnlyTheBytesWrittenBeforeIt) {
  const std::string first = "data: {\"model\":\"cut\"}\n\n";
  struct Case {
    const char* what;
    std::string early;  // sent by the tool before its reset
  } cases[] = {
      {"the peer watch sees the reset and drops the upstream", ""},
      // Bytes of a next request end the watch without a call: the reset is met by the
      // write of the next piece, which fails.
      {"the write of the next piece meets the reset", "POST /v1/chat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Gate tool_gone;
    FakeUpstream up([&](UpstreamConn& u, const ReceivedRequest&) {
      u.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + http_chunk(first));
      // Holds back the second piece until the tool has made its reset, which fixes the order in
      // both cases.
      tool_gone.wait();
      u.write(http_chunk("data: {\"after\":\"the reset\"}\n\n"));
      u.wait_for_peer_close();
    });
    Daemon d(make_state(up.url(), "k"));
    {
      Client tool(d.port());
      tool.send(d.request_text("POST", "/v1/chat/completions", "{}"));
      // The upstream holds back after its first piece, so this is all the daemon wrote.
      EXPECT_EQ(parse_response(tool.read_until(first)).body, first);
      tool.send(c.early);
      tool.reset();
    }
    // More comes from the upstream only once the tool is gone.
    tool_gone.open();
    ASSERT_TRUE(eventually([&] { return d.state().activity_log->size() == 1; }));
    // Only the 23 bytes of the first piece count; the piece sent after the reset reached nobody.
    EXPECT_EQ(d.metrics().bytes_out, first.size());
  }
}

TEST(Proxy, ToolLeavingBeforeTheHeadCancelsTheUpstreamRequest) {
  // Takes the request and never answers, so there is no head yet when the tool leaves.
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest&) { c.wait_for_peer_close(); });
  Daemon d(make_state(up.url(), "k"));
  {
    Client tool(d.port());
    tool.send(d.request_text("POST", "/v1/chat/completions", "{}"));
    // Leaving earlier could end the request before it was sent on, and then the upstream would
    // have nothing to cancel.
    ASSERT_TRUE(up.wait_requests(1));
  }
  EXPECT_TRUE(up.wait_closed(1));
  ASSERT_TRUE(eventually([&] { return free_slots() == DATA_PLANE_SLOTS; }));
  EXPECT_EQ(d.metrics().in_flight, 0u);
  EXPECT_EQ(d.metrics().requests_total, 1u);
  EXPECT_EQ(d.metrics().requests_err, 1u);
  // Without a head there is no answer to record, but the request still counts as an error.
  EXPECT_EQ(d.state().activity_log->size(), 0u);
}

TEST(Proxy, ThirtyThirdConcurrentRequestIsRefusedUntilAHeadIsRelayed) {
  Gate heads;       // releases the 32 waiting heads
  Gate first_body;  // keeps the first answer's body streaming
  FakeUpstream up([&](UpstreamConn& c, const ReceivedRequest& r) {
    // The end of the target picks the behaviour: late answers at once, first streams until its
    // gate opens, and the rest wait for the heads gate.
    if (r.target.ends_with("late")) {
      c.write(http_response(200, "late"));
      return;
    }
    if (r.target.ends_with("first")) {
      c.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + http_chunk("part\n"));
      first_body.wait();
      c.write("0\r\n\r\n");
      return;
    }
    heads.wait();
    c.write(http_response(200, "ok"));
  });
  Daemon d(make_state(up.url(), "k"));
  std::vector<std::unique_ptr<Client>> waiting;
  // These 31 requests wait for their heads and hold 31 of the 32 permits.
  for (int i = 0; i < 31; ++i) {
    waiting.push_back(std::make_unique<Client>(d.port()));
    waiting.back()->send(d.request_text("POST", "/v1/responses?n=" + std::to_string(i), "{}"));
  }
  ASSERT_TRUE(up.wait_requests(31));
  // The 32nd request takes the last permit and gives it back once its head is relayed, although
  // its body runs on. A permit thus covers the wait for a head and not the length of a stream.
  Client first(d.port());
  first.send(d.request_text("POST", "/v1/responses?first", "{}"));
  // Its head is relayed and a piece of its body has arrived; it still streams.
  std::string first_raw = first.read_until("part\n");
  ASSERT_THAT(first_raw, HasSubstr("part\n"));
  // The head and that piece leave in one write; the slot is given back just after it.
  EXPECT_TRUE(eventually([&] { return d.metrics().in_flight == 31u; }));

  // One slot is free again: a 32nd request waits, and the 33rd is refused.
  Client filler(d.port());
  filler.send(d.request_text("POST", "/v1/responses?n=filler", "{}"));
  // The 31 waiting requests, first and filler make 33 seen upstream, but only 32 of them hold a
  // permit. Waiting for all of them makes sure that the next call finds none left.
  ASSERT_TRUE(up.wait_requests(33));
  auto refused = d.call("POST", "/v1/responses?n=refused", "{}");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, error_body("proxy at capacity (32 concurrent); retry shortly"));
  EXPECT_EQ(d.metrics().in_flight, 32u);

  heads.open();
  for (auto& c : waiting) {
    std::string raw = c->read_to_eof();
    EXPECT_EQ(parse_response(raw).body, "ok") << raw;
  }
  EXPECT_EQ(parse_response(filler.read_to_eof()).body, "ok");
  // Answered while the first response still streams, so that stream holds no permit.
  EXPECT_EQ(d.call("POST", "/v1/responses?late", "{}").body, "late");
  first_body.open();
  first_raw += first.read_to_eof();
  EXPECT_TRUE(parse_response(first_raw).complete);
  EXPECT_EQ(d.metrics().in_flight, 0u);
}

// --- The built binary ---------------------------------------------------------------------------

// Runs vosh-daemon on a free port against `upstream`, with a temporary HOME.
class DaemonProcess {
 public:
  DaemonProcess(const std::string& upstream, const std::string& key) {
    // A port found free can be taken by another process before the daemon binds it, so a failed
    // start is tried again with a newly chosen port, five times at most.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) start(upstream, key);
  }
  ~DaemonProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // Closed after the process has ended: closing it sooner would make the daemon's later writes
    // to stdout fail.
    if (out_ >= 0) ::close(out_);
  }
  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }

 private:
  void start(const std::string& upstream, const std::string& key) {
    port_ = vosh_test::free_port();
    int pipefd[2];
    if (::pipe(pipefd) != 0) return;
    pid_t pid = ::fork();
    // The child writes its stdout into the pipe and gets the temporary home. If execl returns it
    // has failed, and _exit then leaves without running the test program's exit handlers in the
    // copy.
    if (pid == 0) {
      ::dup2(pipefd[1], 1);
      ::close(pipefd[0]);
      ::setenv("HOME", home_.path.c_str(), 1);
      ::setenv("NO_COLOR", "1", 1);
      std::string port = std::to_string(port_);
      std::string key_arg = "--api-key=" + key;
      ::execl(VOSH_DAEMON_BIN, VOSH_DAEMON_BIN, "--port", port.c_str(), "--upstream",
              upstream.c_str(), key_arg.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipefd[1]);
    // Ready once the listening line is out; the port is bound before it is logged.
    std::string out;
    // The parent has closed its copy of the write end, so read returns 0 when the child ends
    // before it is ready.
    char buf[512];
    for (;;) {
      ssize_t n = ::read(pipefd[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      // Searches all the output so far, since the words may arrive split between two reads.
      if (out.find("listening on") != std::string::npos) {
        // pid_ is set only here, so running tells that the daemon got as far as listening.
        pid_ = pid;
        out_ = pipefd[0];
        return;
      }
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);  // e.g. the port was taken meanwhile: try another
  }

  vosh_test::TempDir home_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::uint16_t port_ = 0;
};

TEST(DaemonBinary, ForwardsWithTheConfiguredKeyAndRelaysTheStream) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest& r) {
    c.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + http_chunk("data: a\n\n") +
            http_chunk("data: " + r.target + "\n\n") + "0\r\n\r\n");
  });
  // The base URL with its path and the key come in as command line options here, and the mapping
  // to /anthropic has to hold as it does in-process.
  DaemonProcess daemon(up.url("/base"), "sk-live");
  ASSERT_TRUE(daemon.running());
  Client c(daemon.port());
  c.send(
      "POST /v1/messages?q= HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer tool\r\n"
      "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  auto r = parse_response(c.read_to_eof());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, "data: a\n\ndata: /base/anthropic/v1/messages?q=\n\n");
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-live");
  EXPECT_EQ(reqs[0].header("host"), "127.0.0.1:" + std::to_string(up.port()));
}

TEST(DaemonBinary, UnreachableUpstreamGives502WithTheErrorBody) {
  std::uint16_t dead = vosh_test::free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(dead);
  DaemonProcess daemon(base, "");
  // An upstream that cannot be reached does not keep the daemon from starting; the failure appears
  // with the request.
  ASSERT_TRUE(daemon.running());
  Client c(daemon.port());
  c.send(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
      "Connection: close\r\n\r\n");
  auto r = parse_response(c.read_to_eof());
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, error_body("send to " + base + "/v1/chat/completions: connect to 127.0.0.1:" +
                               std::to_string(dead) + ": Connection refused"));
}

}  // namespace
}  // namespace vosh_daemon
