#include "http_client.hpp"

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <tuple>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "fake_upstream.hpp"

namespace vosh_daemon {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using namespace std::chrono_literals;
using testing::HasSubstr;
using vosh_test::FakeUpstream;
using vosh_test::Gate;
using vosh_test::http_chunk;
using vosh_test::http_response;
using vosh_test::ReceivedRequest;
using vosh_test::TestPki;
using vosh_test::UpstreamConn;

// Runs a coroutine to completion on a private io_context.
template <class F>
auto run(F&& make) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, make(io), asio::use_future);
  io.run();
  return fut.get();
}

HttpRequest make_req(std::string method, std::string url, HeaderList headers = {},
                     std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

HttpRequest with_read_timeout(HttpRequest r, std::chrono::milliseconds t) {
  r.read_timeout = t;
  return r;
}

std::shared_ptr<HttpClient> make_client(asio::io_context& io, HttpClientOptions o = {}) {
  o.use_env_proxy = false;
  auto c = HttpClient::create(io.get_executor(), o);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Sends and reads the whole body; the error text when anything failed.
struct Outcome {
  unsigned status = 0;
  std::string body;
  std::string error;
  HttpResponseHead head;
};

asio::awaitable<Outcome> fetch(std::shared_ptr<HttpClient> client, HttpRequest req) {
  Outcome o;
  auto resp = co_await client->send(std::move(req));
  if (!resp) {
    o.error = client_error_text(resp.error());
    co_return o;
  }
  o.status = resp->head.status;
  o.head = resp->head;
  auto body = co_await resp->body.read_all(1 << 20);
  if (!body) {
    o.error = client_error_text(body.error());
  } else {
    o.body = *body;
  }
  co_return o;
}

Outcome fetch_once(HttpRequest req, HttpClientOptions opts = {}) {
  return run([&](asio::io_context& io) { return fetch(make_client(io, opts), req); });
}

// --- URLs and proxy choice -------------------------------------------------------------------

TEST(ParseUrl, SplitsAndKeepsTargetBytes) {
  struct Case {
    std::string url;
    std::string scheme, host;
    unsigned port;
    std::string target, host_header;
  } cases[] = {
      {"http://127.0.0.1:8080/v1/x?a=%20b&c", "http", "127.0.0.1", 8080, "/v1/x?a=%20b&c",
       "127.0.0.1:8080"},
      {"HTTPS://Api.Example.com", "https", "api.example.com", 443, "/", "api.example.com"},
      {"https://h.example:443/p?", "https", "h.example", 443, "/p?", "h.example"},
      {"http://[::1]:9/a", "http", "::1", 9, "/a", "[::1]:9"},
      {"http://u:p@h.example/x?q=|^", "http", "h.example", 80, "/x?q=|^", "h.example"},
      {"http://h.example?x=1", "http", "h.example", 80, "/?x=1", "h.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_url(c.url);
    ASSERT_TRUE(u.has_value()) << client_error_text(u.error());
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->host_header(), c.host_header);
  }
}

TEST(ParseUrl, RefusesWhatCannotBeSent) {
  for (std::string bad :
       std::vector<std::string>{"", "not a url", "ftp://h/x", "http://", "http://:80/",
                                "http://h:0/", "http://h:65536/", "http://h:8x/", "http://[::1/",
                                "http://h/a b", std::string("http://h/a\r\nx: y"), "http://h<>/"}) {
    SCOPED_TRACE(bad);
    auto u = parse_url(bad);
    ASSERT_FALSE(u.has_value());
    EXPECT_THAT(client_error_text(u.error()), HasSubstr("invalid URL"));
  }
}

TEST(RedactUrlUserinfo, HidesOnlyWhatComesBeforeTheHost) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"https://h.example/v1", "https://h.example/v1"},
      {"https://user@h.example/v1", "https://***@h.example/v1"},
      {"http://user:s3cret@127.0.0.1:8080/base/v1/messages?x=1",
       "http://***@127.0.0.1:8080/base/v1/messages?x=1"},
      {"http://a@b:c@h.example", "http://***@h.example"},
      {"https://u:p@[::1]:9", "https://***@[::1]:9"},
      {"https://h.example/v1?to=a@b.example", "https://h.example/v1?to=a@b.example"},
      {"https://h.example/mail@box/x", "https://h.example/mail@box/x"},
      {"https://h.example#me@there", "https://h.example#me@there"},
      {"https://h.example?next=http://u:p@other/", "https://h.example?next=http://u:p@other/"},
      {"user:s3cret@h.example/v1", "***@h.example/v1"},
      {"//user:s3cret@h.example/v1", "//***@h.example/v1"},
      {"h.example/v1?q=http://u:p@x", "h.example/v1?q=http://u:p@x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url_userinfo(c.url), c.shown) << c.url;
}

TEST(CheckBaseUrl, RefusesWhatDoesNotParseAndAnAtSignAfterTheHost) {
  const std::string after_host = "invalid URL: \"@\" after the host";
  struct Case {
    std::string base;
    std::optional<std::string> why;
  } cases[] = {
      {"https://h.example", std::nullopt},
      {"http://user:pa%2Fss@127.0.0.1:9/base", std::nullopt},
      {"http://a@b:c@h.example", std::nullopt},
      {"http://user:pa/ss@127.0.0.1:9", "invalid URL: invalid port"},
      {"ftp://h.example", "invalid URL: unsupported scheme \"ftp\""},
      // The authority ends at the first "/", "?" or "#": a password with digits before
      // one of them reads as a port, and the rest of it goes into the path.
      {"http://user:12/ss@127.0.0.1:9", after_host},
      {"http://user:12?ss@h.example", after_host},
      {"http://user:12#ss@h.example", after_host},
      {"https://h.example/mail@box", after_host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto checked = check_base_url(c.base);
    if (c.why) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(client_error_text(checked.error()), *c.why);
    } else {
      EXPECT_TRUE(checked.has_value()) << client_error_text(checked.error());
    }
  }
}

TEST(RedactUnparsedUrl, HidesEverythingUpToTheLastAtSign) {
  struct Case {
    std::string url, shown;
  } cases[] = {
      {"http://user:pa/ss@127.0.0.1:9", "http://***@127.0.0.1:9"},
      {"http://u:p?a#b@c/d@h.example:x", "http://***@h.example:x"},
      {"user:pa/ss@h.example", "***@h.example"},
      {"u:p@ss@h.example?next=http://x", "***@h.example?next=http://x"},
      {"ftp://h.example/x", "ftp://h.example/x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_unparsed_url(c.url), c.shown) << c.url;
}

TEST(ResolveLocation, RelativeAndAbsoluteForms) {
  auto base = *parse_url("https://a.example:8443/v1/chat/completions?x=1");
  struct Case {
    std::string location, expected;
  } cases[] = {
      {"https://b.example/y", "https://b.example/y"},
      {"//c.example/z", "https://c.example/z"},
      {"/root?q", "https://a.example:8443/root?q"},
      {"other", "https://a.example:8443/v1/chat/other"},
      {"?y=2", "https://a.example:8443/v1/chat/completions?y=2"},
      {" /frag#part ", "https://a.example:8443/frag"},
  };
  for (const auto& c : cases) {
    auto r = resolve_location(base, c.location);
    ASSERT_TRUE(r.has_value()) << c.location;
    EXPECT_EQ(*r, c.expected) << c.location;
  }
  EXPECT_FALSE(resolve_location(base, "mailto:x@y").has_value());
  EXPECT_FALSE(resolve_location(base, "").has_value());
}

TEST(ProxyEnv, ChoosesBySchemeAndHonoursNoProxy) {
  ProxyEnv env{"http://hp:1", "http://sp:2", "http://ap:3",
               " internal.example, .corp.example,*.wild.example, 10.0.0.7:8080,[fd00::1]"};
  struct Case {
    std::string url;
    std::optional<std::string> proxy;
  } cases[] = {
      {"http://api.example/x", "http://hp:1"},
      {"https://api.example/x", "http://sp:2"},
      {"https://internal.example/", std::nullopt},
      {"https://a.internal.example/", std::nullopt},
      {"https://notinternal.example/", "http://sp:2"},
      {"https://corp.example/", std::nullopt},
      {"https://x.wild.example/", std::nullopt},
      {"http://10.0.0.7/", std::nullopt},
      {"http://[fd00::1]/", std::nullopt},
      {"http://127.0.0.1:9/", std::nullopt},
      {"http://127.1.2.3/", std::nullopt},
      {"http://localhost:9/", std::nullopt},
      {"http://[::1]:9/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env.proxy_for(*parse_url(c.url)), c.proxy) << c.url;
  }
  ProxyEnv only_all{"", "", "http://ap:3", ""};
  EXPECT_EQ(only_all.proxy_for(*parse_url("https://api.example/")), "http://ap:3");
  ProxyEnv star{"http://hp:1", "", "", "*"};
  EXPECT_EQ(star.proxy_for(*parse_url("http://api.example/")), std::nullopt);
}

// --- Plain HTTP --------------------------------------------------------------------------------

TEST(HttpClient, SendsMethodTargetHeadersAndBodyAsGiven) {
  FakeUpstream up(
      [](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(201, "ok")); });
  HttpRequest req;
  req.method = "PATCH";
  req.url = up.url("/v1/x?b=%2F&a=&");
  req.headers = {{"X-Custom", "one"},
                 {"Host", "evil.example"},
                 {"content-length", "999"},
                 {"accept-encoding", "gzip"}};
  req.body = "{\"a\":1}";
  auto o = fetch_once(req);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.status, 201u);
  EXPECT_EQ(o.body, "ok");
  ASSERT_EQ(up.requests().size(), 1u);
  auto reqs = up.requests();
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "/v1/x?b=%2F&a=&");
  EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(up.port()));
  EXPECT_EQ(r.count("host"), 1u);
  EXPECT_EQ(r.header("content-length"), "7");
  EXPECT_EQ(r.header("x-custom"), "one");
  EXPECT_EQ(r.header("accept-encoding"), "gzip");
  EXPECT_EQ(r.body, "{\"a\":1}");
}

TEST(HttpClient, ResponseHeadersKeepOrderAndRepeatsAndBodyIsNotDecoded) {
  std::string gz("\x1f\x8b\x08\x00binary", 10);
  FakeUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
    c.write(
        http_response(200, gz, "Set-Cookie: a=1\r\nContent-Encoding: gzip\r\nSet-Cookie: b=2\r\n"));
  });
  auto o = fetch_once(make_req("GET", up.url("/")));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.body, gz);
  std::vector<std::pair<std::string, std::string>> cookies;
  for (const auto& h : o.head.headers) {
    if (h.first == "set-cookie") cookies.push_back(h);
  }
  EXPECT_EQ(cookies, (HeaderList{{"set-cookie", "a=1"}, {"set-cookie", "b=2"}}));
  EXPECT_EQ(o.head.header("content-encoding"), "gzip");
  EXPECT_EQ(o.head.content_length, gz.size());
}

TEST(HttpClient, RefusesHeaderValuesThatWouldSplitTheRequest) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(200, "")); });
  auto o = fetch_once(make_req("GET", up.url("/"), {{"x-a", "v\r\nx-injected: 1"}}));
  EXPECT_THAT(o.error, HasSubstr("invalid value of header x-a"));
  auto bad_name = fetch_once(make_req("GET", up.url("/"), {{"x a", "v"}}));
  EXPECT_THAT(bad_name.error, HasSubstr("invalid header name"));
  EXPECT_TRUE(up.requests().empty());
}

// Every piece reaches the reader before the upstream sends the next one, for both framings.
class PieceByPiece : public testing::TestWithParam<bool> {};

TEST_P(PieceByPiece, EachPieceIsDeliveredBeforeTheNextIsSent) {
  const bool chunked = GetParam();
  const std::vector<std::string> pieces = {"data: {\"a\":1}\n\n", "data: {\"b\":2}\n\n",
                                           "data: [DONE]\n\n"};
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.size();
  std::vector<Gate> gates(pieces.size());
  FakeUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
    c.write(chunked ? "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n"
                    : "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(total) + "\r\n\r\n");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      c.write(chunked ? http_chunk(pieces[i]) : pieces[i]);
      if (!gates[i].wait()) return;
    }
    if (chunked) c.write("0\r\n\r\n");
  });
  auto received = run([&](asio::io_context& io) -> asio::awaitable<std::vector<std::string>> {
    auto client = make_client(io);
    std::vector<std::string> got;
    auto resp = co_await client->send(make_req("GET", up.url("/stream")));
    EXPECT_TRUE(resp.has_value());
    if (!resp) co_return got;
    EXPECT_EQ(resp->head.chunked, chunked);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::string piece;
      while (piece.size() < pieces[i].size()) {
        auto part = co_await resp->body.read_some();
        EXPECT_TRUE(part.has_value());
        if (!part || part->empty()) break;
        piece.append(*part);
      }
      got.push_back(piece);
      gates[i].open();
    }
    auto end = co_await resp->body.read_some();
    EXPECT_TRUE(end.has_value() && end->empty());
    co_return got;
  });
  EXPECT_EQ(received, pieces);
}

INSTANTIATE_TEST_SUITE_P(Framing, PieceByPiece, testing::Bool(),
                         [](const auto& info) { return info.param ? "chunked" : "length"; });

TEST(HttpClient, SkipsInterimAnswers) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest&) {
    c.write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nlink: </x>\r\n\r\n");
    c.write(http_response(200, "final"));
  });
  auto o = fetch_once(make_req("POST", up.url("/"), {}, "x"));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.status, 200u);
  EXPECT_EQ(o.body, "final");
  EXPECT_FALSE(o.head.header("link").has_value());
}

// Answers the client cannot hand on as they are: a switch of protocols nobody asked for, and
// a body coded beyond the chunking it undoes. Each fails, and its connection is closed,
// never pooled. A bodiless answer may still name its codings.
TEST(HttpClient, RefusesAnUnaskedSwitchAndCodingsItDoesNotUndo) {
  const std::string switched = "upstream switched protocols unasked (101)";
  const std::string coded = "response body has a transfer coding other than chunked";
  const std::string gz(
      "\x1f\x8b\x08\x00"
      "binary",
      10);
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::string method, answer;
    bool then_close;
    std::string error, body;  // error empty: the answer is taken, with this body
  } cases[] = {
      {"switch", "GET",
       "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: websocket\r\n\r\n",
       false, switched, ""},
      {"switch for HEAD", "HEAD", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false, switched, ""},
      {"gzip, chunked", "GET",
       ok + "transfer-encoding: gzip, chunked\r\n\r\n" + http_chunk(gz) + "0\r\n\r\n", false, coded,
       ""},
      {"gzip and chunked in two fields", "GET",
       ok + "transfer-encoding: gzip\r\ntransfer-encoding: chunked\r\n\r\n" + http_chunk(gz) +
           "0\r\n\r\n",
       false, coded, ""},
      {"gzip alone, body to the close", "GET", ok + "transfer-encoding: gzip\r\n\r\n" + gz, true,
       coded, ""},
      {"chunked twice", "GET",
       ok + "transfer-encoding: chunked, chunked\r\n\r\n" + http_chunk(http_chunk("x")) +
           "0\r\n\r\n",
       false, coded, ""},
      {"chunked with empty elements", "GET",
       ok + "transfer-encoding: , Chunked\t\r\n\r\n" + http_chunk("abc") + "0\r\n\r\n", false, "",
       "abc"},
      {"coded answer to HEAD", "HEAD", ok + "transfer-encoding: gzip, chunked\r\n\r\n", false, "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUpstream up([&](UpstreamConn& conn, const ReceivedRequest&) {
      conn.write(c.answer);
      if (c.then_close) conn.close_after();
    });
    auto [o, idle] = run([&](asio::io_context& io) -> asio::awaitable<std::pair<Outcome, size_t>> {
      auto client = make_client(io);
      Outcome o = co_await fetch(client, make_req(c.method, up.url("/")));
      co_return std::pair{o, client->idle_connections()};
    });
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.body, c.body);
    EXPECT_EQ(idle, c.error.empty() ? 1u : 0u);
  }
}

TEST(HttpClient, HeadAnswerHasNoBodyDespiteContentLength) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest&) {
    c.write("HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n");
  });
  auto o = run([&](asio::io_context& io) -> asio::awaitable<Outcome> {
    auto client = make_client(io);
    auto first = co_await fetch(client, make_req("HEAD", up.url("/")));
    // The connection must still be usable: no body bytes were expected.
    EXPECT_EQ(client->idle_connections(), 1u);
    co_return first;
  });
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.body, "");
  EXPECT_EQ(o.head.content_length, 5u);
}

TEST(HttpClient, BodyUntilCloseAndCappedReads) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest& r) {
    if (r.target == "/eof") {
      c.write("HTTP/1.1 200 OK\r\n\r\nuntil the end");
      c.close_after();
    } else {
      c.write(http_response(200, std::string(100, 'x')));
    }
  });
  auto o = fetch_once(make_req("GET", up.url("/eof")));
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.body, "until the end");
  auto capped = run([&](asio::io_context& io) -> asio::awaitable<std::string> {
    auto resp = co_await make_client(io)->send(make_req("GET", up.url("/big")));
    auto body = co_await resp->body.read_all(99);
    co_return body ? std::string("no error") : client_error_text(body.error());
  });
  EXPECT_EQ(capped, "response body longer than 99 bytes");
}

// What came with the head is handed out without waiting: a raw body's start or a chunk's
// bytes. A chunk line cut short waits for the rest, and a framing fault is the next read's.
TEST(HttpClient, TakeBufferedHandsOutWhatCameWithTheHead) {
  const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
  const std::string sized = "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\n";
  struct Case {
    const char* name;
    std::string with_head, later, buffered, rest;
  } cases[] = {
      {"one chunk", chunked + "3\r\nabc\r\n", "0\r\n\r\n", "abc", ""},
      {"chunk cut in its data", chunked + "5\r\nabc", "de\r\n0\r\n\r\n", "abc", "de"},
      {"chunk cut in its size line", chunked + "5\r", "\nabcde\r\n0\r\n\r\n", "", "abcde"},
      {"whole chunked body", chunked + "3\r\nabc\r\n0\r\n\r\n", "", "abc", ""},
      {"raw body's start", sized + "ab", "cde", "ab", "cde"},
      {"whole raw body", sized + "abcde", "", "abcde", ""},
      {"bad chunk size", chunked + "zz\r\n", "", "", "[read response body: bad chunk]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gate rest;
    FakeUpstream up([&](UpstreamConn& conn, const ReceivedRequest&) {
      conn.write(c.with_head);
      rest.wait();
      conn.write(c.later);
    });
    auto [buffered, tail] =
        run([&](asio::io_context& io) -> asio::awaitable<std::pair<std::string, std::string>> {
          auto client = make_client(io);
          auto resp = co_await client->send(make_req("GET", up.url("/")));
          if (!resp) co_return std::pair{client_error_text(resp.error()), std::string()};
          // The head and what came with it are in one read of this loopback connection.
          std::string first(resp->body.take_buffered());
          rest.open();
          auto more = co_await resp->body.read_all(1 << 20);
          co_return std::pair{first, more ? *more : "[" + client_error_text(more.error()) + "]"};
        });
    EXPECT_EQ(buffered, c.buffered);
    EXPECT_EQ(tail, c.rest);
    rest.open();
  }
}

TEST(HttpClient, UnreachableUpstreamIsAConnectError) {
  std::uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto o = fetch_once(make_req("GET", "http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(o.error, "connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

// --- Pool --------------------------------------------------------------------------------------

TEST(HttpClientPool, ReusesOnlyCompletedKeptAliveConnections) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest& r) {
    if (r.target == "/close") {
      c.write(http_response(200, "bye", "connection: close\r\n"));
      c.close_after();
    } else if (r.target == "/long") {
      c.write(http_response(200, std::string(300000, 'y')));
    } else {
      c.write(http_response(200, "ok"));
    }
  });
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto client = make_client(io);
    EXPECT_EQ((co_await fetch(client, make_req("GET", up.url("/a")))).body, "ok");
    EXPECT_EQ(client->idle_connections(), 1u);
    EXPECT_EQ((co_await fetch(client, make_req("GET", up.url("/b")))).body, "ok");
    EXPECT_EQ(up.accepted(), 1);

    // A body abandoned part-way leaves its connection unusable: it is not pooled.
    {
      auto resp = co_await client->send(make_req("GET", up.url("/long")));
      EXPECT_TRUE(resp.has_value());
      EXPECT_EQ(client->idle_connections(), 0u);
      auto part = co_await resp->body.read_some();
      EXPECT_TRUE(part.has_value() && !part->empty());
    }
    EXPECT_EQ((co_await fetch(client, make_req("GET", up.url("/c")))).body, "ok");
    EXPECT_EQ(up.accepted(), 2);

    EXPECT_EQ((co_await fetch(client, make_req("GET", up.url("/close")))).body, "bye");
    EXPECT_EQ(client->idle_connections(), 0u);
    EXPECT_EQ((co_await fetch(client, make_req("GET", up.url("/d")))).body, "ok");
    EXPECT_EQ(up.accepted(), 3);
  });
}

TEST(HttpClientPool, APeerClosedIdleConnectionIsNotUsedForTheNextRequest) {
  // Advertises keep-alive but closes right after answering, as an upstream's idle timeout does.
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest&) {
    c.write(http_response(200, "ok"));
    c.close_after();
  });
  run([&](asio::io_context& io) -> asio::awaitable<void> {
    auto client = make_client(io);
    EXPECT_EQ((co_await fetch(client, make_req("GET", up.url("/1")))).body, "ok");
    EXPECT_TRUE(up.wait_closed(1));
    auto second = co_await fetch(client, make_req("POST", up.url("/2"), {}, "b"));
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(second.body, "ok");
  });
  EXPECT_EQ(up.requests().size(), 2u);
}

TEST(HttpClientPool, AConnectionIsReusedOnlyOnTheContextThatOpenedIt) {
  FakeUpstream up(
      [](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(200, "ok")); });
  // Each context runs only while it has a request of its own: a connection of the other
  // context taken from the pool would never complete.
  asio::io_context a, b;
  auto client = make_client(a);
  auto on = [&](asio::io_context& io, std::string path) {
    auto fut = asio::co_spawn(io, fetch(client, make_req("GET", up.url(path))), asio::use_future);
    io.restart();
    io.run_for(
        std::chrono::seconds(20));  // bounded, so a stray connection fails instead of hanging
    if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return Outcome{};
    return fut.get();
  };
  EXPECT_EQ(on(a, "/1").body, "ok");
  EXPECT_EQ(on(b, "/2").body, "ok");
  EXPECT_EQ(up.accepted(), 2);
  EXPECT_EQ(client->idle_connections(), 2u);
  EXPECT_EQ(on(b, "/3").body, "ok");
  EXPECT_EQ(on(a, "/4").body, "ok");
  EXPECT_EQ(up.accepted(), 2);
  client.reset();  // its sockets go before their contexts
}

// --- Redirects ---------------------------------------------------------------------------------

struct RedirectCase {
  const char* name;
  int status;
  bool cross_origin;
  std::string expect_method;
  bool expect_body;
};

// Failure output and test lists show the case's name instead of its raw bytes.
void PrintTo(const RedirectCase& c, std::ostream* os) {
  *os << c.name;
}

class Redirects : public testing::TestWithParam<RedirectCase> {};

TEST_P(Redirects, MethodBodyAndCredentialsFollowTheRules) {
  const auto& tc = GetParam();
  FakeUpstream other(
      [](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(200, "landed")); });
  FakeUpstream first([&](UpstreamConn& c, const ReceivedRequest& r) {
    if (r.target == "/start") {
      std::string loc = tc.cross_origin ? other.url("/next") : "/next";
      c.write("HTTP/1.1 " + std::to_string(tc.status) + " R\r\nlocation: " + loc +
              "\r\ncontent-length: 4\r\n\r\nmove");
    } else {
      c.write(http_response(200, "landed"));
    }
  });
  // A lent body is sent in place of the owned one, and dropped like it.
  static constexpr std::string_view lent = "{}";
  for (const bool borrowed : {false, true}) {
    SCOPED_TRACE(borrowed ? "lent body" : "owned body");
    auto req = make_req("POST", first.url("/start"),
                        {{"authorization", "Bearer k"},
                         {"cookie", "s=1"},
                         {"X-Api-Key", "tool-key"},
                         {"api-key", "azure-key"},
                         {"content-type", "application/json"},
                         {"x-keep", "1"}},
                        borrowed ? "not sent" : "{}");
    if (borrowed) req.borrowed_body = lent;
    auto o = fetch_once(std::move(req));
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.body, "landed");
    auto& target = tc.cross_origin ? other : first;
    auto reqs = target.requests();
    ASSERT_FALSE(reqs.empty());
    const auto& r = reqs.back();
    EXPECT_EQ(r.target, "/next");
    EXPECT_EQ(r.method, tc.expect_method);
    EXPECT_EQ(r.body, tc.expect_body ? "{}" : "");
    EXPECT_EQ(r.header("content-type").has_value(), tc.expect_body);
    EXPECT_EQ(r.header("authorization").has_value(), !tc.cross_origin);
    EXPECT_EQ(r.header("cookie").has_value(), !tc.cross_origin);
    EXPECT_EQ(r.header("x-api-key").has_value(), !tc.cross_origin);
    EXPECT_EQ(r.header("api-key").has_value(), !tc.cross_origin);
    EXPECT_EQ(r.header("x-keep"), "1");
    EXPECT_EQ(o.head.url, target.url("/next"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Redirects,
    testing::Values(RedirectCase{"found_same_origin", 302, false, "GET", false},
                    RedirectCase{"moved_cross_origin", 301, true, "GET", false},
                    RedirectCase{"see_other", 303, false, "GET", false},
                    RedirectCase{"temporary_keeps_post", 307, false, "POST", true},
                    RedirectCase{"permanent_cross_origin", 308, true, "POST", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HttpClient, StopsAfterTenRedirects) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest& r) {
    int n = std::atoi(r.target.c_str() + 1);
    if (n >= 11) {
      c.write(http_response(200, "done"));
    } else {
      c.write("HTTP/1.1 302 R\r\nlocation: /" + std::to_string(n + 1) +
              "\r\ncontent-length: 0\r\n\r\n");
    }
  });
  EXPECT_EQ(fetch_once(make_req("GET", up.url("/1"))).body, "done");  // ten redirects: followed
  EXPECT_EQ(fetch_once(make_req("GET", up.url("/0"))).error, "too many redirects (more than 10)");
}

// --- Timeouts ----------------------------------------------------------------------------------

TEST(HttpClientTimeouts, StalledHeadBodyAndHandshakeFail) {
  Gate release;
  FakeUpstream up([&](UpstreamConn& c, const ReceivedRequest& r) {
    if (r.target == "/body") c.write("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc");
    release.wait();
  });
  HttpClientOptions fast;
  fast.read_timeout = 200ms;
  fast.connect_timeout = 200ms;
  EXPECT_EQ(fetch_once(make_req("GET", up.url("/head")), fast).error,
            "read response head: operation timed out");
  EXPECT_EQ(fetch_once(make_req("GET", up.url("/body")), fast).error,
            "read response body: operation timed out");
  // A per-call limit overrides the client's.
  EXPECT_EQ(fetch_once(with_read_timeout(make_req("GET", up.url("/head")), 100ms)).error,
            "read response head: operation timed out");
  // A TCP listener that never answers the TLS hello: the connect limit covers the handshake.
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = std::to_string(silent.local_endpoint().port());
  EXPECT_EQ(fetch_once(make_req("GET", "https://127.0.0.1:" + port + "/"), fast).error,
            "tls handshake with 127.0.0.1: operation timed out");
  release.open();
  up.drop_connections();
}

// The limit covers each read, not the whole body, and never the time the caller holds a
// piece; a connection that sat in the pool past the limit still serves.
TEST(HttpClientTimeouts, LimitRunsOnlyWhileAReadWaits) {
  FakeUpstream up([](UpstreamConn& c, const ReceivedRequest& r) {
    if (r.target != "/slow") return c.write(http_response(200, "ok"));
    c.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n");
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(100ms);
      c.write(http_chunk("p"));
    }
    c.write(http_chunk(""));
  });
  HttpClientOptions fast;
  fast.read_timeout = 250ms;
  auto [steady, held, reused] =
      run([&](asio::io_context& io) -> asio::awaitable<std::tuple<Outcome, std::string, Outcome>> {
        auto client = make_client(io, fast);
        Outcome steady = co_await fetch(client, make_req("GET", up.url("/slow")));
        std::string held;
        auto resp = co_await client->send(make_req("GET", up.url("/slow")));
        if (!resp) co_return std::tuple{steady, client_error_text(resp.error()), Outcome{}};
        asio::steady_timer pause(io);
        for (;;) {
          auto piece = co_await resp->body.read_some();
          if (!piece) {
            held += "[" + client_error_text(piece.error()) + "]";
            break;
          }
          if (piece->empty()) break;
          held += *piece;
          pause.expires_after(400ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        Outcome reused = co_await fetch(client, make_req("GET", up.url("/ok")));
        co_return std::tuple{steady, held, reused};
      });
  EXPECT_EQ(steady.error, "");
  EXPECT_EQ(steady.body, "pppppp");
  EXPECT_EQ(held, "pppppp");
  EXPECT_EQ(reused.body, "ok") << reused.error;
  EXPECT_EQ(up.accepted(), 1);
}

// However many interim answers come, the read limit covers the whole wait for the final head.
TEST(HttpClientTimeouts, EndlessInterimAnswersEndAtTheHeadLimit) {
  Gate answered;
  FakeUpstream up([&](UpstreamConn& c, const ReceivedRequest&) {
    // Each well inside the limit, for far longer than it; a final head only at the very end.
    for (int i = 0; i < 400 && !answered.wait(50ms); ++i) c.write("HTTP/1.1 100 Continue\r\n\r\n");
    c.write(http_response(200, "late"));
  });
  auto o = fetch_once(with_read_timeout(make_req("POST", up.url("/"), {}, "x"), 250ms));
  answered.open();
  EXPECT_EQ(o.error, "read response head: operation timed out");
  EXPECT_EQ(o.status, 0u);
}

// --- TLS and proxies ---------------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vosh-client-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(HttpClientTls, MissingCaFileFailsConstruction) {
  asio::io_context io;
  HttpClientOptions o;
  o.extra_ca_file = "/nonexistent/ca.pem";
  auto c = HttpClient::create(io.get_executor(), o);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(client_error_text(c.error()), HasSubstr("load CA file /nonexistent/ca.pem"));
}

// Sets proxy variables for one test and restores the environment after.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      setenv(k, v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k, v->c_str(), 1);
      } else {
        unsetenv(k);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Answers a CONNECT on `c` and relays bytes both ways to 127.0.0.1:`port` until both sides end.
void relay_tunnel(UpstreamConn& c, std::uint16_t port) {
  asio::io_context io;
  tcp::socket up(io);
  up.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  c.write("HTTP/1.1 200 Connection established\r\n\r\n");
  std::thread back([&] {
    char buf[16384];
    boost::system::error_code ec;
    for (;;) {
      std::size_t n = up.read_some(asio::buffer(buf), ec);
      if (ec) break;
      c.write(std::string_view(buf, n));
    }
    c.shutdown_send();
  });
  char buf[16384];
  for (;;) {
    std::size_t n = c.read_some(buf, sizeof buf);
    if (n == 0) break;
    boost::system::error_code ec;
    asio::write(up, asio::buffer(buf, n), ec);
  }
  up.shutdown(tcp::socket::shutdown_send);
  back.join();
  c.close_after();
}

// Host names reach their upstream through a CONNECT tunnel, where the client never looks them
// up, so the check of a name needs no resolver entry (a container may have no /etc/hosts, and
// then no localhost either). IP literals are loopback and go direct.
TEST(HttpClientTls, VerifiesPeerAndHostName) {
  TempDir dir;
  TestPki good = TestPki::make({"upstream.test", "127.0.0.1"});
  TestPki wrong_name = TestPki::make({"other.example"});
  good.write_ca(dir.path() / "good.pem");
  wrong_name.write_ca(dir.path() / "wrong.pem");
  auto ok = [](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(200, "secure")); };
  FakeUpstream up_good(ok, &good);
  FakeUpstream up_wrong(ok, &wrong_name);

  // Every CONNECT, whatever name it asks for, is a tunnel to up_good.
  FakeUpstream tunnel([&](UpstreamConn& c, const ReceivedRequest& r) {
    if (r.method != "CONNECT") return c.write(http_response(405, ""));
    relay_tunnel(c, up_good.port());
  });
  ScopedEnv env({{"https_proxy", "http://127.0.0.1:" + std::to_string(tunnel.port())},
                 {"all_proxy", ""},
                 {"no_proxy", ""},
                 {"NO_PROXY", ""}});

  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> ca;
    std::string error_part;  // empty: success
  } cases[] = {
      {"trusted ip", up_good.url("/"), (dir.path() / "good.pem").string(), ""},
      {"trusted name", "https://upstream.test/", (dir.path() / "good.pem").string(), ""},
      {"unknown CA", up_good.url("/"), std::nullopt, "certificate verify failed"},
      {"ip not in the certificate", up_wrong.url("/"), (dir.path() / "wrong.pem").string(),
       "certificate verify failed"},
      {"name not in the certificate", "https://wrong.test/", (dir.path() / "good.pem").string(),
       "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpClientOptions o;
    o.extra_ca_file = c.ca;
    // Not make_client(): that one turns the environment's proxy off.
    auto out = run([&](asio::io_context& io) {
      return fetch(*HttpClient::create(io.get_executor(), o), make_req("GET", c.url));
    });
    if (c.error_part.empty()) {
      EXPECT_EQ(out.error, "");
      EXPECT_EQ(out.body, "secure");
    } else {
      EXPECT_THAT(out.error, HasSubstr("tls handshake with"));
      EXPECT_THAT(out.error, HasSubstr(c.error_part));
    }
  }
  // The names went through the tunnel, the addresses did not.
  auto seen = tunnel.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "upstream.test:443");
  EXPECT_EQ(seen[1].target, "wrong.test:443");
}

TEST(HttpClientProxy, HttpsGoesThroughConnectAndHttpUsesAbsoluteForm) {
  TempDir dir;
  TestPki pki = TestPki::make({"upstream.test"});
  pki.write_ca(dir.path() / "ca.pem");
  FakeUpstream tls_up(
      [](UpstreamConn& c, const ReceivedRequest& r) {
        c.write(http_response(200, "tunnelled " + r.target + " " + r.header("host").value_or("")));
      },
      &pki);

  // The proxy opens a tunnel to the TLS upstream for CONNECT and answers plain requests itself;
  // the target names never resolve, so nothing leaves 127.0.0.1.
  FakeUpstream proxy([&](UpstreamConn& c, const ReceivedRequest& r) {
    if (r.method != "CONNECT") {
      c.write(http_response(200, "proxied " + r.target));
      return;
    }
    relay_tunnel(c, tls_up.port());
  });

  ScopedEnv env({{"https_proxy", "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port())},
                 {"http_proxy", "127.0.0.1:" + std::to_string(proxy.port())},
                 {"no_proxy", ""},
                 {"NO_PROXY", ""}});
  HttpClientOptions o;
  o.extra_ca_file = (dir.path() / "ca.pem").string();
  auto https = run([&](asio::io_context& io) {
    return fetch(*HttpClient::create(io.get_executor(), o),
                 make_req("GET", "https://upstream.test/v1/x?q=1"));
  });
  ASSERT_EQ(https.error, "");
  EXPECT_EQ(https.body, "tunnelled /v1/x?q=1 upstream.test");
  auto plain = run([&](asio::io_context& io) {
    return fetch(*HttpClient::create(io.get_executor(), o),
                 make_req("GET", "http://upstream.test:81/p?"));
  });
  ASSERT_EQ(plain.error, "");
  EXPECT_EQ(plain.body, "proxied http://upstream.test:81/p?");

  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "upstream.test:443");
  EXPECT_EQ(seen[0].header("proxy-authorization"), "Basic dXNlcjpwYSBzcw==");
  EXPECT_EQ(seen[1].header("host"), "upstream.test:81");
  EXPECT_FALSE(seen[1].header("proxy-authorization").has_value());

  // Loopback targets never use the proxy, even when it is set.
  FakeUpstream direct(
      [](UpstreamConn& c, const ReceivedRequest&) { c.write(http_response(200, "direct")); });
  auto local = run([&](asio::io_context& io) {
    return fetch(*HttpClient::create(io.get_executor(), o), make_req("GET", direct.url("/")));
  });
  EXPECT_EQ(local.body, "direct");
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(HttpClientProxy, UnsupportedProxySchemeIsAnError) {
  ScopedEnv env({{"all_proxy", "socks5://127.0.0.1:1080"},
                 {"https_proxy", ""},
                 {"HTTPS_PROXY", ""},
                 {"no_proxy", ""},
                 {"NO_PROXY", ""}});
  auto o = run([&](asio::io_context& io2) {
    return fetch(*HttpClient::create(io2.get_executor()),
                 make_req("GET", "https://upstream.test/"));
  });
  EXPECT_EQ(o.error, "unsupported proxy scheme \"socks5\"");
}

}  // namespace
}  // namespace vosh_daemon
