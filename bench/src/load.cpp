// Load generator: a fixed number of keep-alive connections, each sending its
// share of a fixed request count one after another, timing every response
// and, for streams, every event as it completes at the client.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "bench.hpp"

namespace vosh_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// Measures one load against a local port. run_load builds a single request text, starts one
// coroutine per Connection on a shared io_context and runs that on the asked number of threads.
// Each coroutine repeats one exchange after another, first unmeasured, then measured, and writes
// to a Worker of its own, so no locks are needed; the workers are merged after the threads have
// joined. Errors travel back as texts, and a connection that had one is opened again for its next
// request.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_SIZE = 256 * 1024;

namespace {

// Turns of a coding chat, in JSON string form (escapes included), repeated
// to build the history of a large request.
constexpr std::string_view TURNS[] = {
    R"(Why does this fail to compile?\n```cpp\nstd::vector<int> v{1, 2, 3};\nfor (auto& x : std::as_const(v)) x += 1;\n```\nThe error says \"assignment of read-only reference\".)",
    R"(`std::as_const` gives a `const` view, so `x` is `const int&` and cannot be assigned. Drop it:\n```cpp\nfor (auto& x : v) x += 1;\n```\nor keep the view and build a new vector with `std::transform`.)",
    R"(Now the tests in `src/parser_test.cpp` time out on the input \"{\\\"a\\\":[1,2,\" \u2014 what is the parser doing there?)",
    R"(It reads past the end: `next()` is called after `peek()` returned `EOF` and the loop in `parse_array` never checks for it. Add\n```cpp\nif (at_end()) return fail(\"unterminated array\");\n```\nbefore reading the next element, and a test for the cut input.)",
};

}  // namespace

// A size above the fixed parts is met exactly by padding the last question with dots. For 20000
// bytes, a history ending at 19600 stops the loop (19600 + 31 + 432 is not below 20000), and 20000
// - 19600 - 31 - 32 = 337 dots are added. Size 0 skips both the history and the padding.
std::string chat_body(Answer answer, std::size_t bytes) {
  std::string body = fmt::format(
      R"({{"model":"{}","stream":{},"messages":[{{"role":"system","content":"You are a )"
      R"(helpful coding assistant. Answer briefly and show code."}})",
      answer == Answer::bulk ? "bench-bulk" : "bench-model",
      answer == Answer::json ? "false" : "true");
  constexpr std::string_view last_before = R"(,{"role":"user","content":")";
  constexpr std::string_view last_after = R"("}]})";
  const std::size_t frame = last_before.size() + last_after.size();
  // TURNS alternates question and answer, so an even i is the user's turn and an odd one the
  // assistant's. The texts are already escaped for JSON and go in as they are.
  for (std::size_t i = 0; body.size() + frame + 432 < bytes; ++i) {
    body += fmt::format(R"(,{{"role":"{}","content":"{}"}})", i % 2 ? "assistant" : "user",
                        TURNS[i % std::size(TURNS)]);
  }
  std::string ask = "Say hello in one short sentence.";
  if (bytes > body.size() + frame + ask.size()) {
    ask.append(bytes - body.size() - frame - ask.size(), '.');
  }
  body += std::string(last_before) + ask + std::string(last_after);
  return body;
}

namespace {

std::string build_request(std::uint16_t port, Answer answer, std::size_t body_bytes) {
  std::string body = chat_body(answer, body_bytes);
  return fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
      "Content-Type: application/json\r\nAccept: {}\r\nContent-Length: {}\r\n\r\n{}",
      port, answer == Answer::json ? "application/json" : "text/event-stream", body.size(), body);
}

// The upstream's send stamp of one event, or -1 for an event without one.
std::int64_t event_stamp(std::string_view event) {
  // The last match counts, so the same letters earlier in the event do not matter. The pattern is
  // 4 characters long, and strtoll stops at the first non-digit: an event ending in "t":1500}
  // gives 1500.
  auto at = event.rfind(R"("t":)");
  if (at == std::string_view::npos) return -1;
  return std::strtoll(event.data() + at + 4, nullptr, 10);
}

// The start values are neutral for the minimum and maximum in run_load: a connection that measures
// nothing keeps the largest possible start and so does not move the common one.
struct Worker {
  LoadResult result;
  std::int64_t started = std::numeric_limits<std::int64_t>::max();
  std::int64_t finished = 0;
};

// Keeps references to the spec and the request text, which run_load holds until all coroutines
// have ended. One coroutine uses it, with one socket operation at a time, so it needs no strand
// even with several threads.
class Connection {
 public:
  Connection(asio::any_io_executor ex, const LoadSpec& spec, const std::string& request)
      : socket_(ex), spec_(spec), request_(request), chunk_(256 * 1024) {}

  asio::awaitable<void> run(int warmup, int measured, Worker& w) {
    for (int i = 0; i < warmup + measured; ++i) {
      bool measure = i >= warmup;
      // With 2 warm-up and 3 measured requests the clock starts at i = 2. Warm-up results go to
      // scratch and are dropped, and so are warm-up errors.
      if (measure && i == warmup) w.started = now_ns();
      LoadResult scratch;
      std::string err = co_await one(measure ? w.result : scratch);
      if (!err.empty()) {
        if (measure) {
          ++w.result.errors;
          if (w.result.first_error.empty()) w.result.first_error = err;
        }
        // After an error the stream may stand in the middle of a response, so the next exchange
        // must begin on a new connection.
        open_ = false;
      } else if (measure) {
        ++w.result.ok;
      }
    }
    w.finished = now_ns();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }

 private:
  asio::awaitable<std::string> connect() {
    beast::error_code ignored;
    socket_.close(ignored);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), spec_.port);
    auto [ec] = co_await socket_.async_connect(ep, use_tuple);
    if (ec) co_return "connect: " + ec.message();
    socket_.set_option(tcp::no_delay(true));
    // Bytes left from the old connection would otherwise be parsed as the start of the next
    // response.
    buffer_.clear();
    buffer_.reserve(READ_SIZE);
    open_ = true;
    co_return std::string{};
  }

  // Feeds the parser one element (a chunk header, a piece of body) from the
  // buffer, reading the socket in large pieces when it needs more: Beast's own
  // read reads at most 64 KiB at a time. The parser stops after each chunk,
  // so events sent as separate chunks are seen separately even when they
  // arrive in one read.
  asio::awaitable<beast::error_code> parse_some(http::response_parser<http::buffer_body>& parser) {
    for (;;) {
      beast::error_code ec;
      if (buffer_.size() > 0) {
        buffer_.consume(parser.put(buffer_.data(), ec));
        // need_buffer means that the output space is used up. That is no failure: the caller takes
        // the bytes and hands the space in again.
        if (ec == http::error::need_buffer) ec = {};
        if (ec != http::error::need_more) co_return ec;
      }
      auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(READ_SIZE), use_tuple);
      // End of stream is returned like any other error, so a response has to mark its own end, by
      // a length or by chunks.
      if (rec) co_return rec;
      buffer_.commit(n);
    }
  }

  // One exchange; an empty text on success, else what went wrong.
  asio::awaitable<std::string> one(LoadResult& out) {
    if (!open_) {
      auto err = co_await connect();
      if (!err.empty()) co_return err;
    }
    // Taken after connecting, so latency and time to first byte leave out the connection set-up.
    std::int64_t t0 = now_ns();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(request_), use_tuple);
    if (ec) co_return "write: " + ec.message();

    http::response_parser<http::buffer_body> parser;
    // Beast's default limit for a response body is far below the size of a bulk stream.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    std::tie(ec, n) = co_await http::async_read_header(socket_, buffer_, parser, use_tuple);
    if (ec) co_return "read head: " + ec.message();

    auto& chunk = chunk_;
    std::string pending;
    std::string body_head;  // the start of an error body, for the report
    bool first = true;
    std::int64_t last_recv = 0, last_sent = 0;
    while (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      ec = co_await parse_some(parser);
      if (ec) co_return "read body: " + ec.message();
      // Beast leaves the unused space in size: 262144 before and 262044 after means 100 bytes
      // arrived. Zero happens for a chunk header, for example.
      std::size_t got = chunk.size() - parser.get().body().size;
      if (got == 0) continue;
      std::int64_t now = now_ns();
      if (first) {
        out.ttfb.add(static_cast<double>(now - t0) / 1000.0);
        first = false;
      }
      out.body_bytes += got;
      if (body_head.size() < 200) body_head.append(chunk.data(), std::min<std::size_t>(got, 200));
      if (spec_.answer != Answer::sse) continue;
      pending.append(chunk.data(), got);
      int stamped_here = 0;
      // An event ends at a blank line. A cut-off event stays in pending until its rest arrives,
      // and all events completed by one piece share the same arrival time.
      for (auto end = pending.find("\n\n"); end != std::string::npos; end = pending.find("\n\n")) {
        std::int64_t sent = event_stamp(std::string_view(pending).substr(0, end));
        pending.erase(0, end + 2);
        if (sent < 0) continue;
        ++out.events;
        // Three stamped events in one piece count as two coalesced.
        if (++stamped_here > 1) ++out.coalesced;
        out.event_delay.add(static_cast<double>(now - sent) / 1000.0);
        if (last_recv != 0) {
          // Sent 250 µs apart and received 310 µs apart gives 60. Events that arrive together give
          // a negative value, here -250.
          out.gap_extra.add(static_cast<double>((now - last_recv) - (sent - last_sent)) / 1000.0);
        }
        last_recv = now;
        last_sent = sent;
      }
    }
    out.latency.add(static_cast<double>(now_ns() - t0) / 1000.0);
    if (!parser.get().keep_alive()) open_ = false;
    auto status = parser.get().result_int();
    if (status != 200) co_return fmt::format("status {}: {}", status, body_head);
    co_return std::string{};
  }

  tcp::socket socket_;
  beast::flat_buffer buffer_;
  const LoadSpec& spec_;
  const std::string& request_;
  std::vector<char> chunk_;
  bool open_ = false;
};

}  // namespace

// Returns once all connections have finished their share. Locals are destroyed in reverse order,
// so the sockets go before the io_context they belong to.
LoadResult run_load(const LoadSpec& spec) {
  const std::string request = build_request(spec.port, spec.answer, spec.body_bytes);
  const int c = std::max(1, spec.concurrency);
  asio::io_context ioc(static_cast<int>(spec.threads));
  // Sized once and not grown, because the coroutines hold references to the elements.
  std::vector<Worker> workers(static_cast<std::size_t>(c));
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < c; ++i) {
    // Spread the remainder so exactly `requests` are measured.
    int measured = spec.requests / c + (i < spec.requests % c ? 1 : 0);
    // 10 requests over 4 connections become 3, 3, 2 and 2.
    int warmup = spec.warmup / c + (i < spec.warmup % c ? 1 : 0);
    conns.push_back(std::make_unique<Connection>(ioc.get_executor(), spec, request));
    asio::co_spawn(ioc, conns.back()->run(warmup, measured, workers[static_cast<std::size_t>(i)]),
                   asio::detached);
  }
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread runs the context too.
  for (unsigned i = 1; i < spec.threads; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();

  LoadResult total;
  std::int64_t start = std::numeric_limits<std::int64_t>::max(), end = 0;
  for (auto& w : workers) {
    total.merge(w.result);
    start = std::min(start, w.started);
    end = std::max(end, w.finished);
  }
  // Spans the earliest measured start to the latest finish. With nothing measured, start stays at
  // its maximum and the result is 0, which rps() turns into 0 as well.
  total.seconds = end > start ? static_cast<double>(end - start) / 1e9 : 0;
  return total;
}

}  // namespace vosh_bench
