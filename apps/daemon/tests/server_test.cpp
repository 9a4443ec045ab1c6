/*
 * Drives the daemon's HTTP server with raw request bytes and checks the answers, framing and
 * closes that a peer sees. The tests build a Router of coroutine handlers, start a server on it
 * and read through Client; those reads also synchronise, since a piece that has arrived proves how
 * far the handler has come. Gate holds a handler in the middle of its answer, so that drains and
 * connection limits meet a request known to be in flight. State that handlers capture by reference
 * is declared before the server, so that it outlives it.
 */
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "io_context_pool.hpp"
#include "test_support.hpp"

namespace {

using namespace vosh_daemon;
using vosh_test::Client;
using vosh_test::RunningServer;

// Lets a handler wait until the test opens it.
struct Gate {
  // Atomic because the test's thread sets it while a handler polls it on a server thread.
  std::atomic<bool> open{false};
  // Polls on a timer instead of blocking: a blocked handler would hold up its thread, and with it
  // the other connections served there. An opened gate is noticed after about 5 ms at most.
  asio::awaitable<void> wait() {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!open.load()) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
};

// The router keeps a reference to the gate, so the gate must outlive the server that owns the
// router.
Router streaming_router(Gate& gate) {
  Router r;
  r.get("/stream", [&gate](Exchange& ex) -> asio::awaitable<void> {
    ResponseHead head;
    head.result(http::status::ok);
    head.set(http::field::content_type, "text/event-stream");
    // No length is given, so the body goes out chunked. A false result ends the handler, here and
    // after a write, with nothing more sent.
    if (!co_await ex.begin_stream(std::move(head), std::nullopt)) co_return;
    if (!co_await ex.write_chunk("data: one\n\n")) co_return;
    // Between the two pieces the answer is unfinished for as long as the test wants.
    co_await gate.wait();
    if (!co_await ex.write_chunk("data: two\n\n")) co_return;
    co_await ex.end_stream();
  });
  r.get("/plain", [](Exchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(make_response(http::status::ok, "plain-ok", "text/plain"));
  });
  return r;
}

TEST(ServerDrain, StreamInFlightCompletesWhileNewConnectionsAreRefusedAndIdleOnesClose) {
  Gate gate;
  RunningServer srv(streaming_router(gate));
  std::uint16_t port = srv.port();

  Client idle(port);
  // HTTP/1.1 without a Connection header keeps the connection open, so once this answer is read
  // the client is idle but still connected.
  idle.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.read_until("plain-ok").find("200 OK"), std::string::npos);

  Client streaming(port);
  streaming.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // The first piece arrives while the handler still holds the second back.
  std::string first = streaming.read_until("data: one");
  // Must hold before the drain starts: it shows that the stream's head and first piece are out, so
  // the answer really is in flight.
  ASSERT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;

  srv.drain();
  // The wait starts while the stream is still held, so the future can be seen both pending and,
  // later, ready.
  auto drained = srv.start_wait_drained();
  EXPECT_TRUE(idle.closed_by_peer());
  // The acceptor is closed on the server's strand, which may run just after
  // the idle connection's close on another thread: give it a moment.
  bool refused = false;
  // Tries with a fresh connection up to 500 times, 10 ms apart, so a port that stays open fails
  // the test after about 5 s instead of hanging it.
  for (int i = 0; i < 500 && !refused; ++i) {
    refused = !Client(port).connected();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused) << "the port still accepts connections while draining";
  // A zero wait only asks for the state: the drain must still be pending, because the gate is
  // closed and the stream cannot have ended.
  EXPECT_NE(drained.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  gate.open = true;
  std::string rest = streaming.read_to_eof();
  EXPECT_NE(rest.find("data: two"), std::string::npos);
  // The zero-length chunk marks a complete chunked body; without it the client would have seen a
  // stream cut off by the drain.
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << "final chunk missing";
  // Returns only when the drain is over; a server that never finishes it would hang here.
  drained.wait();
}

TEST(ServerDrain, ARequestSentBehindAnAnswerInFlightIsAnsweredWithTheClose) {
  Gate gate;
  RunningServer srv(streaming_router(gate));
  Client c(srv.port());
  c.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(c.read_until("data: one").find("data: one"), std::string::npos);
  // The stream's head said keep-alive before the drain began.
  c.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  // The second request was sent before this call, but its handler cannot start while the gate
  // holds the first answer on the same connection.
  srv.drain();
  gate.open = true;
  const std::string rest = c.read_to_eof();
  // The stream's own head was consumed by the read above, so the first status line found here
  // belongs to the second answer. The later searches start from it where the match must come from
  // that answer.
  const std::size_t second = rest.find("HTTP/1.1 200 OK");
  ASSERT_NE(second, std::string::npos) << rest;
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << rest;
  EXPECT_NE(rest.find("Connection: close", second), std::string::npos) << rest;
  EXPECT_NE(rest.find("plain-ok", second), std::string::npos) << rest;
}

TEST(ServerStream, AbortClosesWithoutFinalChunkAndLengthBodiesAreRaw) {
  Router r;
  r.get("/abort", [](Exchange& ex) -> asio::awaitable<void> {
    ResponseHead head;
    head.result(http::status::ok);
    co_await ex.begin_stream(std::move(head), std::nullopt);
    co_await ex.write_chunk("partial");
    // Ends the answer after one piece and without end_stream, so no final chunk may follow.
    ex.abort_stream();
  });
  r.get("/sized", [](Exchange& ex) -> asio::awaitable<void> {
    ResponseHead head;
    head.result(http::status::created);
    // The declared length equals the two writes below, 3 + 3 bytes. With a length the pieces go
    // out raw, with no chunk sizes between them.
    co_await ex.begin_stream(std::move(head), 6);
    co_await ex.write_chunk("abc");
    co_await ex.write_chunk("def");
    co_await ex.end_stream();
  });
  // The first piece may travel with the head; framing and HEAD stay right.
  r.get("/first", [](Exchange& ex) -> asio::awaitable<void> {
    ResponseHead head;
    head.result(http::status::ok);
    // The query picks the framing, so one handler covers both the chunked and the declared-length
    // form.
    bool sized = ex.query() == "sized";
    if (!co_await ex.begin_stream(std::move(head),
                                  sized ? std::optional<std::uint64_t>(6) : std::nullopt, "abc"))
      co_return;
    if (!co_await ex.write_chunk("def")) co_return;
    co_await ex.end_stream();
  });
  RunningServer srv(std::move(r));

  // The expected bodies follow from the framing. Chunked, "abc" and "def" each get their size line
  // and a zero chunk ends the body; with a length of 6 the same pieces are just "abcdef"; for HEAD
  // the handler writes the same pieces but none may reach the client.
  struct FirstCase {
    std::string_view method, target, body;
  } first_cases[] = {
      {"GET", "/first", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"},
      {"GET", "/first?sized", "abcdef"},
      {"HEAD", "/first?sized", ""},
  };
  for (const auto& tc : first_cases) {
    std::string res = vosh_test::http_get(srv.port(), tc.target, "", tc.method);
    EXPECT_EQ(vosh_test::status_line(res), "HTTP/1.1 200 OK") << tc.method << " " << tc.target;
    EXPECT_EQ(vosh_test::body_of(res), tc.body) << tc.method << " " << tc.target;
  }

  std::string aborted = vosh_test::http_get(srv.port(), "/abort");
  EXPECT_NE(aborted.find("partial"), std::string::npos);
  // The missing zero chunk is how a client tells an aborted chunked answer from a complete one.
  EXPECT_EQ(aborted.find("0\r\n\r\n"), std::string::npos) << aborted;

  std::string sized = vosh_test::http_get(srv.port(), "/sized");
  EXPECT_NE(sized.find("Content-Length: 6"), std::string::npos) << sized;
  EXPECT_EQ(vosh_test::body_of(sized), "abcdef");
}

// Echoes the body, or refuses without reading it when "x-refuse" is set.
Router body_router() {
  Router r;
  r.post("/echo", [](Exchange& ex) -> asio::awaitable<void> {
    // Answers before touching the body, which leaves its bytes for the server to deal with.
    if (ex.request().count("x-refuse")) {
      co_await ex.respond(make_response(http::status::unauthorized, "refused", "text/plain"));
      co_return;
    }
    // The limit is 8 bytes: "hello" passes with 5, while "123456789" has 9 and takes the 413
    // branch below.
    auto body = co_await ex.read_body(8);
    if (!body) {
      co_await ex.respond(
          make_response(http::status::payload_too_large, body.error().display(), "text/plain"));
      co_return;
    }
    co_await ex.respond(make_response(http::status::ok, "got:" + std::string(*body), "text/plain"));
  });
  r.get("/plain", [](Exchange& ex) -> asio::awaitable<void> {
    co_await ex.respond(make_response(http::status::ok, "plain-ok", "text/plain"));
  });
  return r;
}

TEST(ServerBody, ContinueOnlyWhenTheHandlerReadsTheBody) {
  RunningServer srv(body_router());
  {
    Client c(srv.port());
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
    // The interim answer is a head alone, so the blank line ends it. The client holds its body
    // back until then, as a real one with this Expect header would.
    EXPECT_NE(c.read_until("\r\n\r\n").find("100 Continue"), std::string::npos);
    c.send("abc");
    EXPECT_NE(c.read_until("got:abc").find("got:abc"), std::string::npos);
  }
  {
    // A refusal must not invite the body.
    Client c(srv.port());
    c.send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n"
        "x-refuse: 1\r\n\r\n");
    // Reading up to the refusal's body collects whatever came before it, so an interim 100 would
    // show up in the text searched.
    std::string res = c.read_until("refused");
    EXPECT_EQ(res.find("100 Continue"), std::string::npos) << res;
    EXPECT_NE(res.find("401"), std::string::npos);
  }
}

TEST(ServerBody, UnreadBodyIsSkippedAndTheConnectionServesTheNextRequest) {
  RunningServer srv(body_router());
  Client c(srv.port());
  // The five bytes of "hello" must be dropped by the server; left in place, they would be parsed
  // as the start of the next request line.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nx-refuse: 1\r\n\r\nhello");
  c.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  // One read takes in both answers, because "plain-ok" comes only in the second.
  std::string both = c.read_until("plain-ok");
  EXPECT_NE(both.find("401"), std::string::npos);
  EXPECT_NE(both.find("200 OK"), std::string::npos) << both;
}

TEST(ServerBody, DeclaredLengthBodiesCutAnywhereLeaveTheNextRequestWhole) {
  RunningServer srv(body_router());
  Client c(srv.port());
  // The first body comes partly with its head, partly later with two more requests; the
  // second body lies wholly in the bytes read with its head.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhe");
  // Gives the server time to read the head with "he" alone, so that the remaining three bytes
  // arrive in a separate read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // One send carries the end of the first body and two whole requests. Taking a byte too many or
  // too few for a body would spoil the request after it.
  c.send(
      "llo"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string all = c.read_until("plain-ok");
  EXPECT_NE(all.find("got:hello"), std::string::npos) << all;
  EXPECT_NE(all.find("got:abc"), std::string::npos) << all;
}

// After each answer the server either closes, and the answer says so, or serves the request
// sent behind it.
TEST(ServerBody, AnAnswerAfterWhichTheConnectionClosesSaysSoAndOtherwiseTheNextRequestIsServed) {
  const std::string big(3 * 1024 * 1024, 'b');
  // A single chunk just one byte over the limit, followed by the final chunk. Its size is written
  // in hex, as chunked framing requires.
  const std::string chunk_past_limit = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", DISCARD_LIMIT + 1,
                                                   std::string(DISCARD_LIMIT + 1, 'c'));
  struct Case {
    std::string_view name;
    std::string request;
    std::string_view status;
    // Stands for two expectations at once: the first answer says Connection: close, and the
    // request behind it goes unanswered.
    bool closes;
  } cases[] = {
      {"unread body is dropped",
       "POST /echo HTTP/1.1\r\nHost: x\r\nx-refuse: 1\r\nContent-Length: 5\r\n\r\nhello", "401",
       false},
      {"unread chunked body is dropped",
       "POST /echo HTTP/1.1\r\nHost: x\r\nx-refuse: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n0\r\n\r\n",
       "401", false},
      {"unread body past the drop limit",
       "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       "404", true},
      {"unread chunked body past the drop limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nx-refuse: 1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           chunk_past_limit,
       "401", true},
      {"refused Expect",
       "POST /plain HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
       "405", true},
      {"body past the route's limit",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n123456789", "413", true},
  };
  // The cases share one server but use a connection each, so a close in one does not affect the
  // next.
  RunningServer srv(body_router());
  for (const auto& tc : cases) {
    Client c(srv.port());
    // Sent from another thread: a server that stops reading must not hold up the reads here.
    std::thread sender([&] {
      // The request sent behind asks for a close, so the read to the end finishes even when the
      // first answer keeps the connection open.
      c.send(tc.request + "GET /plain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
    const std::string all = c.read_to_eof();
    sender.join();
    // Cut at the first blank line: the second answer may carry its own Connection: close, which
    // must not count for the first.
    const std::string first = all.substr(0, all.find("\r\n\r\n"));
    EXPECT_NE(vosh_test::status_line(first).find(tc.status), std::string::npos)
        << tc.name << ": " << first;
    // Compares two booleans, so a close header that should not be there fails just like a missing
    // one.
    EXPECT_EQ(first.find("Connection: close") != std::string::npos, tc.closes)
        << tc.name << ": " << first;
    EXPECT_EQ(all.find("plain-ok") != std::string::npos, !tc.closes) << tc.name;
  }
}

TEST(ServerBody, AnUnreadBodyStillTricklingAtTheDropBoundIsLeftAndTheAnswerSaysClose) {
  ServerOptions options;
  // At one byte every 20 ms only about ten of the 1000 bytes arrive within this time, so the bound
  // on the whole drop has to end it.
  options.discard_time = std::chrono::milliseconds(200);
  RunningServer srv(body_router(), options);
  Client c(srv.port());
  // Only the head is sent here; the body comes from the thread below, so the server has a steady
  // trickle and never a long silence.
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nx-refuse: 1\r\nContent-Length: 1000\r\n\r\n");
  // One byte every 20 ms: far within any limit on one read, and 20 s for the whole body.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 1000 && !stop.load(); ++i) {
      c.send("x");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const std::string res = c.read_until("refused");
  const bool closed = c.closed_by_peer();
  // The thread uses the client by reference, so it is stopped and joined before the checks and
  // before the client goes out of scope.
  stop = true;
  trickle.join();
  EXPECT_EQ(vosh_test::status_line(res), "HTTP/1.1 401 Unauthorized") << res;
  EXPECT_NE(res.find("Connection: close"), std::string::npos) << res;
  EXPECT_TRUE(closed);
}

TEST(ServerLimits, BodyAndHeaderLimits) {
  RunningServer srv(body_router());
  Client c(srv.port());
  // Nine bytes against the route's limit of 8. The close header lets the read below run to the end
  // of the connection.
  c.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\nConnection: close\r\n\r\n123456789");
  std::string res = c.read_to_eof();
  EXPECT_NE(res.find("413"), std::string::npos) << res;
  EXPECT_NE(res.find("length limit exceeded"), std::string::npos);

  // The value alone is as long as the limit; with the field's name and the request line the head
  // is certain to be over it.
  std::string huge(HEADER_LIMIT, 'a');
  std::string too_big = vosh_test::http_get(srv.port(), "/plain", "x-big: " + huge + "\r\n");
  EXPECT_EQ(vosh_test::status_line(too_big), "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST(ServerLimits, ConnectionsWithoutACompleteHeadCloseAfterTheirLimitWhileOthersAreServed) {
  // Limits short enough to wait for; a client that sends at once is well within them.
  ServerOptions limits;
  // The two limits cover different waits: this one a head that is not complete, the next one a
  // connection that has had its answer and sends nothing more.
  limits.head_timeout = std::chrono::seconds(2);
  limits.idle_timeout = std::chrono::seconds(3);
  RunningServer srv(body_router(), limits);

  // Three ways of having no complete head: nothing sent, a head broken off in the middle, and
  // silence after an answered request.
  Client silent(srv.port());
  Client half(srv.port());
  half.send("GET /plain HTTP/1.1\r\nHo");
  Client idle(srv.port());
  idle.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.read_until("plain-ok").find("200 OK"), std::string::npos);

  // A busy client is served throughout: each head comes at once.
  Client busy(srv.port());
  for (int i = 0; i < 3; ++i) {
    busy.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(busy.read_until("plain-ok").find("200 OK"), std::string::npos);
  }
  // Closed without an answer: reads end at the close, not at the client's own limit.
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(half.closed_by_peer());
  EXPECT_TRUE(idle.closed_by_peer());
  // A new connection after the three closes shows that the timeouts ended those connections and
  // not the server.
  EXPECT_NE(vosh_test::http_get(srv.port(), "/plain", "Host: x\r\n").find("plain-ok"),
            std::string::npos);
}

TEST(ServerLimits, AtTheConnectionLimitTheLongestIdleMakesRoomAndWithNoneIdleANewOneIsTurnedAway) {
  Gate gate;
  ServerOptions limits;
  // The stream and the silent client fill both places, so the third connection gets in only if one
  // of them goes.
  limits.max_connections = 2;
  RunningServer srv(streaming_router(gate), limits);

  Client streaming(srv.port());
  streaming.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(streaming.read_until("data: one").find("data: one"), std::string::npos);
  Client silent(srv.port());

  // The third connection makes the silent one go, not the stream.
  Client newcomer(srv.port());
  newcomer.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(newcomer.read_until("plain-ok").find("200 OK"), std::string::npos);
  EXPECT_TRUE(silent.closed_by_peer());

  // Both at work: nothing is idle, so the next connection is closed unanswered.
  newcomer.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // Confirms that the second stream has started; before that the newcomer could still count as
  // idle and be closed to make room.
  ASSERT_NE(newcomer.read_until("data: one").find("data: one"), std::string::npos);
  Client turned_away(srv.port());
  turned_away.send("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  // An empty read means closed without a single byte, not even an error answer.
  EXPECT_EQ(turned_away.read_to_eof(), "");

  // Both streams wait on the same gate, so this one store releases them together.
  gate.open = true;
  EXPECT_NE(streaming.read_until("0\r\n\r\n").find("data: two"), std::string::npos);
  EXPECT_NE(newcomer.read_until("0\r\n\r\n").find("data: two"), std::string::npos);
}

// A new connection tried until it is let in: at the cap it is closed unanswered until a
// waiting connection has been closed for it.
std::string get_when_let_in(std::uint16_t port) {
  std::string res;
  // Bounded at 2000 tries with 10 ms between them, some 20 s or more. If none gets in the result
  // is empty, and the caller's search for "plain-ok" fails.
  for (int i = 0; i < 2000 && res.empty(); ++i) {
    res = vosh_test::http_get(port, "/plain", "Host: x\r\n");
    if (res.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return res;
}

TEST(ServerLimits, AtTheConnectionCapAConnectionWaitingForItsBodyIsClosedToMakeRoom) {
  struct Case {
    std::string_view name;
    std::string_view request;
  } cases[] = {
      {"body read by the handler",
       "POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"},
      {"chunked body read by the handler",
       "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
      {"body dropped before the answer",
       "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc"},
  };
  for (const auto& tc : cases) {
    // Made anew for each case and declared before the server, whose handlers set it through a
    // reference.
    std::atomic<bool> reached{false};  // the head is read and the handler runs
    Router r;
    r.post("/read", [&](Exchange& ex) -> asio::awaitable<void> {
      reached = true;
      // The limit is well above the 100 bytes declared, so the read does not fail on size but
      // waits for bytes the client never sends.
      auto body = co_await ex.read_body(1000);
      co_await ex.respond(make_response(http::status::ok, body ? "read" : "", "text/plain"));
    });
    r.post("/refuse", [&](Exchange& ex) -> asio::awaitable<void> {
      reached = true;
      co_await ex.respond(make_response(http::status::unauthorized, "refused", "text/plain"));
    });
    r.get("/plain", [](Exchange& ex) -> asio::awaitable<void> {
      co_await ex.respond(make_response(http::status::ok, "plain-ok", "text/plain"));
    });
    ServerOptions limits;
    // With a single place, the new connection can be served only after the slow one has been
    // closed.
    limits.max_connections = 1;
    limits.discard_time = std::chrono::seconds(60);  // the drop does not end on its own here
    RunningServer srv(std::move(r), limits);

    Client slow(srv.port());
    slow.send(tc.request);
    for (int i = 0; i < 2000 && !reached.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Without this the slow connection might still be waiting for its head, which is a different
    // case from waiting for a body.
    ASSERT_TRUE(reached.load()) << tc.name;
    EXPECT_NE(get_when_let_in(srv.port()).find("plain-ok"), std::string::npos) << tc.name;
    // Nothing may have been sent, not even the refusal: its handler has answered, but the answer
    // is held back while the body is being dropped.
    EXPECT_EQ(slow.read_to_eof(), "") << tc.name;
  }
}

// A Server over a pool of three contexts, each run by its own thread.
class PooledServer {
 public:
  explicit PooledServer(Router router) : contexts_(3) {
    // The acceptor lives on the first context; the pool test relies on this when it streams on
    // another one.
    auto acceptor = bind_loopback(contexts_.at(0), 0);
    server_ = std::make_shared<Server>(contexts_, std::move(*acceptor),
                                       std::make_shared<const Router>(std::move(router)));
    server_->start();
    // run() blocks, so it gets a thread of its own and the test's thread stays free to act as the
    // client.
    runner_ = std::thread([this] { contexts_.run(); });
  }
  ~PooledServer() {
    // May be the second drain, since a test can have started one already. The order matters: the
    // contexts must keep running until the drain is over, because the waiter runs on one of them,
    // and only then may they be released and joined.
    server_->drain();
    drained().wait();
    contexts_.release();
    runner_.join();  // every context ran out of work
  }
  std::uint16_t port() const { return server_->port(); }
  Server& server() { return *server_; }
  // Starts the waiter on the first call and hands out the same future afterwards, so a test and
  // the destructor can both wait on one drain.
  std::shared_future<void> drained() {
    if (!drained_.valid()) {
      // Shared with the completion handler, which keeps the promise alive until the coroutine
      // ends. It is fulfilled even if the coroutine ends with an exception, so waiting cannot hang
      // on that.
      auto p = std::make_shared<std::promise<void>>();
      drained_ = p->get_future().share();
      asio::co_spawn(contexts_.at(0), server_->wait_drained(),
                     [p](std::exception_ptr) { p->set_value(); });
    }
    return drained_;
  }

 private:
  // Declared first and so destroyed last: the server was built on these contexts and must be gone
  // before them.
  IoContextPool contexts_;
  std::shared_ptr<Server> server_;
  std::thread runner_;
  std::shared_future<void> drained_;
};

TEST(ServerPool, ConnectionsSpreadOverContextsStayOnTheirThreadAndDrainWaitsForStreams) {
  Gate gate;
  Router r = streaming_router(gate);
  // Handlers on different contexts run at the same time and insert into the same map.
  std::mutex mu;
  std::map<std::string, std::set<std::thread::id>> threads;  // by the client's ?name
  r.get("/who", [&](Exchange& ex) -> asio::awaitable<void> {
    {
      std::lock_guard lock(mu);
      threads[std::string(ex.query().value_or(""))].insert(std::this_thread::get_id());
    }
    co_await ex.respond(make_response(http::status::ok, "who-ok", "text/plain"));
  });
  PooledServer srv(std::move(r));

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) {
    auto& c = clients.emplace_back(std::make_unique<Client>(srv.port()));
    // Several requests on one connection are needed to see a change of thread; a single one would
    // always give a set of size one.
    for (int round = 0; round < 3; ++round) {
      c->send("GET /who?" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_NE(c->read_until("who-ok").find("200 OK"), std::string::npos);
    }
  }
  std::set<std::thread::id> all;
  for (const auto& [name, ids] : threads) {
    EXPECT_EQ(ids.size(), 1u) << "connection " << name << " changed threads";
    // The union tells the contexts apart: three sets of one id each give 3 only if no two
    // connections share a thread.
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), 3u) << "three connections should use all three contexts";

  // A stream in flight on a context other than the acceptor's holds the drain.
  clients[1]->send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
  // The wait for the first piece puts the stream in flight before the drain begins.
  ASSERT_NE(clients[1]->read_until("data: one").find("chunked"), std::string::npos);
  srv.server().drain();
  auto drained = srv.drained();
  EXPECT_TRUE(clients[0]->closed_by_peer());
  EXPECT_TRUE(clients[2]->closed_by_peer());
  EXPECT_FALSE(Client(srv.port()).connected());
  // The two idle connections are gone by now, so only the held stream can keep the drain pending.
  EXPECT_NE(drained.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);

  gate.open = true;
  std::string rest = clients[1]->read_to_eof();
  EXPECT_NE(rest.find("data: two"), std::string::npos);
  EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << "final chunk missing";
  drained.wait();
}

}  // namespace
