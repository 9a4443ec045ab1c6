// Fake model service, fast enough that it is never the limit: one
// io_context per thread, answers built once at start, request bodies read
// into a reused buffer and dropped, and the bulk answer written in large
// pieces. Which answer a request gets is read from the start of its body.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench.hpp"

namespace vosh_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Operations awaited with this token return the error code as a value instead of throwing, so the
// coroutines below test ec after a transfer.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr std::size_t JSON_ANSWER_BYTES = 477;
constexpr std::size_t BULK_EVENT_BYTES = 4096;
constexpr std::size_t BULK_CHUNK_EVENTS = 64;  // 256 KiB per write

// A completion of exactly JSON_ANSWER_BYTES, the reply text padded to fit.
std::string json_answer() {
  const std::string before =
      R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,)"
      R"("model":"bench-model","choices":[{"index":0,"message":{"role":"assistant",)"
      R"("content":"Hello from the benchmark upstream.)";
  const std::string after =
      R"("},"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":42,"completion_tokens":17,"total_tokens":59}})";
  // The fixed text must stay shorter than JSON_ANSWER_BYTES; otherwise the unsigned subtraction
  // wraps to a huge length and the string constructor throws.
  std::string pad(JSON_ANSWER_BYTES - before.size() - after.size(), ' ');
  // A letter at every sixth position breaks up the spaces: i = 0, 6, 12 gives a, g, m.
  for (std::size_t i = 0; i < pad.size(); i += 6) pad[i] = 'a' + static_cast<char>(i % 26);
  return before + pad + after;
}

// Frames data for chunked transfer encoding, with the size in hex: the 14 bytes of the [DONE]
// event get the size line "e". The data must not be empty, since a chunk of size 0 ends the body.
std::string chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

// Filled once by the constructor and then only read, so sessions on all threads share one instance
// by reference without a lock.
struct Answers {
  std::string json_keep, json_close;  // whole responses
  std::string sse_head;               // chunked event-stream head
  std::string bulk_chunk;             // one framed chunk of BULK_CHUNK_EVENTS events
  std::string bulk_end;               // the usage event, [DONE] and the last chunk
  std::size_t bulk_chunks = 0;

  explicit Answers(const UpstreamOptions& opts) {
    std::string body = json_answer();
    // HTTP/1.1 keeps connections open by default, so only the closing variant needs a Connection
    // header.
    auto head = [&](bool close) {
      return fmt::format(
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}\r\n",
          body.size(), close ? "Connection: close\r\n" : "");
    };
    json_keep = head(false) + body;
    json_close = head(true) + body;
    sse_head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";

    const std::string ev_before =
        R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","model":"bench-model",)"
        R"("choices":[{"index":0,"delta":{"content":")";
    const std::string ev_after = "\"}}]}\n\n";
    // The filler makes each event BULK_EVENT_BYTES long with its JSON wrapper and blank line
    // included, so 64 events come to 262144 bytes before chunk framing.
    std::string text(BULK_EVENT_BYTES - ev_before.size() - ev_after.size(), 'x');
    for (std::size_t i = 0; i < text.size(); i += 8) text[i] = ' ';
    std::string events;
    for (std::size_t i = 0; i < BULK_CHUNK_EVENTS; ++i) events += ev_before + text + ev_after;
    bulk_chunk = chunk(events);
    // The division rounds down and at least one chunk is sent: bulk_bytes = 1000000 gives 3
    // chunks, or 786432 bytes of events.
    bulk_chunks = std::max<std::size_t>(1, opts.bulk_bytes / events.size());
    bulk_end =
        chunk(
            R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","model":"bench-model",)"
            R"("choices":[],"usage":{"prompt_tokens":42,"completion_tokens":12800,"total_tokens":12842}})"
            "\n\n") +
        chunk("data: [DONE]\n\n") + "0\r\n\r\n";
  }
};

// Events paced by an absolute schedule, each its own chunk and write, with
// the send time stamped into it just before the write.
asio::awaitable<bool> paced_stream(tcp::socket& socket, const UpstreamOptions& opts,
                                   const Answers& answers) {
  asio::steady_timer timer(socket.get_executor());
  // Each deadline is derived from the previous one, not from the current time, so slow writes
  // don't add up to drift. With a gap of 1000 us, a write that took 300 us leaves a wait of 700
  // us; a deadline already past fires at once.
  auto next = std::chrono::steady_clock::now();
  // The response head travels in the same write as the first event.
  std::string out = answers.sse_head;
  for (int i = 0; i < opts.events; ++i) {
    if (i > 0) {
      next += std::chrono::microseconds(opts.gap_us);
      timer.expires_at(next);
      co_await timer.async_wait(use_tuple);
    }
    std::string event;
    // The last event carries usage instead of text: with events = 5, i = 0 to 3 send tokens, and i
    // = 4 reports 5 completion and 47 total tokens.
    if (i + 1 < opts.events) {
      event = fmt::format(
          R"(data: {{"id":"chatcmpl-bench","object":"chat.completion.chunk","model":"bench-model",)"
          R"("choices":[{{"index":0,"delta":{{"content":"token{} "}}}}],"seq":{},"t":{}}})"
          "\n\n",
          i, i, now_ns());
    } else {
      event = fmt::format(
          R"(data: {{"id":"chatcmpl-bench","object":"chat.completion.chunk","model":"bench-model",)"
          R"("choices":[],"usage":{{"prompt_tokens":42,"completion_tokens":{},"total_tokens":{}}},)"
          R"("seq":{},"t":{}}})"
          "\n\n",
          opts.events, 42 + opts.events, i, now_ns());
    }
    out += chunk(event);
    // The end marker and the zero-size chunk join the last event's write, so the client can see
    // the body end without waiting for another one.
    if (i + 1 == opts.events) out += chunk("data: [DONE]\n\n") + "0\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
    if (ec) co_return false;
    out.clear();
  }
  co_return true;
}

asio::awaitable<bool> bulk_stream(tcp::socket& socket, const Answers& answers) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answers.sse_head), use_tuple);
  // The first failed write ends the loop and also skips the closing part below. The caller then
  // gets false and drops the connection.
  for (std::size_t i = 0; !ec && i < answers.bulk_chunks; ++i) {
    std::tie(ec, n) =
        co_await asio::async_write(socket, asio::buffer(answers.bulk_chunk), use_tuple);
  }
  if (!ec)
    std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(answers.bulk_end), use_tuple);
  co_return !ec;
}

// Shows the driver how many connections each proxy opened for its requests.
std::atomic<std::uint64_t> connections{0};
// Counts requests that get a model answer; /stats calls are left out, although the connection they
// arrive on is counted.
std::atomic<std::uint64_t> requests{0};

// Serves one connection, one request after another, until a read or write fails or the client asks
// to close. It owns the socket but only refers to opts and answers, which must outlive the
// coroutine.
asio::awaitable<void> session(tcp::socket socket, const UpstreamOptions& opts,
                              const Answers& answers) {
  // Without this, Nagle's algorithm could hold back a small paced event until the previous one is
  // acknowledged, which would distort the delays.
  socket.set_option(tcp::no_delay(true));
  // Beast reads into the buffer's free capacity (at least 512 bytes): a
  // large reserve keeps large bodies from arriving 512 bytes per read.
  beast::flat_buffer buffer;
  buffer.reserve(256 * 1024);
  std::vector<char> scratch(1024 * 1024);
  for (;;) {
    // A parser handles a single message, so each request gets a new one. The buffer stays outside
    // the loop because it may hold bytes read beyond the header.
    http::request_parser<http::buffer_body> parser;
    // Beast's default limit for request bodies would reject large ones.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
    // This is also the normal way out when the client closes an idle connection.
    if (ec) break;
    // Only the start of the body is kept: it names the answer.
    std::string start;
    auto keep_start = [&](const char* data, std::size_t got) {
      // At most 256 bytes are kept: with 200 held and 100 arriving, 56 are appended. A marker that
      // ends beyond that point is not found.
      if (start.size() < 256) start.append(data, std::min(got, 256 - start.size()));
    };
    if (auto length = parser.content_length(); length && !parser.is_done()) {
      // A body of known length goes straight from the socket into the
      // scratch buffer: the requests come one at a time, so nothing follows it.
      std::uint64_t left = *length;
      // Part of the body may have arrived along with the header. For a length of 1000 with 300
      // bytes buffered, those 300 are taken here and 700 are read from the socket. They must be
      // consumed, or the next header read would parse them as a request.
      auto ready = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left));
      keep_start(static_cast<const char*>(buffer.data().data()), ready);
      buffer.consume(ready);
      left -= ready;
      while (!ec && left > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), left));
        std::tie(ec, n) =
            co_await socket.async_read_some(asio::buffer(scratch.data(), want), use_tuple);
        keep_start(scratch.data(), n);
        left -= n;
      }
    }
    // Handles bodies without a Content-Length, such as chunked ones, which the parser has to
    // decode. The length test is needed because the branch above bypasses the parser, so is_done()
    // stays false there even after the whole body was read.
    while (!ec && !parser.is_done() && !parser.content_length()) {
      parser.get().body().data = scratch.data();
      parser.get().body().size = scratch.size();
      std::tie(ec, n) = co_await http::async_read(socket, buffer, parser, use_tuple);
      // need_buffer only means that scratch is full; the next turn hands the parser the same space
      // again.
      if (ec == http::error::need_buffer) ec = {};
      // After the read, size holds the space left unused, so the difference is the number of bytes
      // received.
      keep_start(scratch.data(), scratch.size() - parser.get().body().size);
    }
    if (ec) break;
    const auto& req = parser.get();
    bool keep = req.keep_alive();
    if (req.method() == http::verb::get && req.target() == "/stats") {
      std::string body =
          fmt::format("connections {} requests {}\n", connections.load(), requests.load());
      std::string res =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                      body.size(), body);
      // The result can be ignored because the connection ends here either way.
      co_await asio::async_write(socket, asio::buffer(res), use_tuple);
      break;
    }
    requests.fetch_add(1, std::memory_order_relaxed);
    bool ok;
    // The bulk test comes first, so a bulk request that also sets stream gets the bulk answer.
    // Both markers match exact text: a space after the colon would lead to the plain JSON answer.
    if (start.find(R"("model":"bench-bulk")") != std::string::npos) {
      ok = co_await bulk_stream(socket, answers);
    } else if (start.find(R"("stream":true)") != std::string::npos) {
      ok = co_await paced_stream(socket, opts, answers);
    } else {
      const std::string& res = keep ? answers.json_keep : answers.json_close;
      std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(res), use_tuple);
      ok = !ec;
    }
    if (!ok || !keep) break;
  }
  beast::error_code ignored;
  // Signals the end of sending to the client; the error is ignored since the peer may already be
  // gone.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Accepted connections are spread over the contexts in turn.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor,
                                  std::vector<std::unique_ptr<asio::io_context>>& contexts,
                                  const UpstreamOptions& opts, const Answers& answers) {
  for (std::size_t next = 0;; ++next) {
    auto& ctx = *contexts[next % contexts.size()];
    // The new socket is bound to ctx and its session is spawned there too. One thread runs each
    // context, so a session needs no strand or lock.
    auto [ec, socket] = co_await acceptor.async_accept(ctx, use_tuple);
    if (ec) {
      // An aborted accept means the acceptor was cancelled or closed; after other errors the loop
      // carries on with the next context.
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    connections.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(ctx, session(std::move(socket), opts, answers), asio::detached);
  }
}

}  // namespace

int run_upstream(const UpstreamOptions& opts) {
  // Declared before the contexts so that it is destroyed after them, and with them any session
  // still suspended.
  const Answers answers(opts);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < std::max(1u, opts.threads); ++i) {
    // The hint of 1 tells Asio that a single thread will run this context. A thread count of 0
    // still creates one context.
    contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  auto& main_ctx = *contexts[0];
  // Port 0 lets the system pick a free port. The acceptor is listening once constructed, so a
  // client can connect as soon as it reads the printed port.
  tcp::acceptor acceptor(main_ctx, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  // Output to a pipe is buffered, so without the flush a parent process could wait for the port
  // forever.
  std::fflush(stdout);

  asio::signal_set signals(main_ctx, SIGTERM, SIGINT);
  signals.async_wait([&](const beast::error_code&, int) {
    // Stopping a context makes its run() return even with sessions pending, which lets the joins
    // below finish.
    for (auto& c : contexts) c->stop();
  });
  asio::co_spawn(main_ctx, accept_loop(acceptor, contexts, opts, answers), asio::detached);

  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (std::size_t i = 1; i < contexts.size(); ++i) {
    // A context without work returns from run() at once, so the guard keeps it alive until its
    // first connection. The main context needs none: the signal wait and the accept loop keep it
    // busy.
    guards.push_back(asio::make_work_guard(*contexts[i]));
    threads.emplace_back([&ctx = *contexts[i]] { ctx.run(); });
  }
  // The calling thread serves the first context itself and blocks here until a signal stops it.
  main_ctx.run();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace vosh_bench
