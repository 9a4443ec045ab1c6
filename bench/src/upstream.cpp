// Fake model service: a JSON answer at once, or an SSE stream of events
// paced by a timer, each event written as its own chunk with the send time
// stamped into it.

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
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench.hpp"

namespace vosh_bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

const std::string JSON_ANSWER =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,)"
    R"("model":"bench-model","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"Hello from the benchmark upstream. This answer is about as long as a short reply."},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":42,"completion_tokens":17,"total_tokens":59}})";

asio::awaitable<bool> stream_answer(beast::tcp_stream& stream,
                                    const http::request<http::string_body>& req,
                                    const UpstreamOptions& opts) {
  http::response<http::empty_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-cache");
  res.chunked(true);
  res.keep_alive(req.keep_alive());
  http::response_serializer<http::empty_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
  if (ec) co_return false;

  asio::steady_timer timer(stream.get_executor());
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < opts.events; ++i) {
    if (i > 0) {
      next += std::chrono::microseconds(opts.gap_us);
      timer.expires_at(next);
      co_await timer.async_wait(use_tuple);
    }
    std::string event;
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
    std::tie(ec, n) =
        co_await asio::async_write(stream, http::make_chunk(asio::buffer(event)), use_tuple);
    if (ec) co_return false;
  }
  static const std::string done = "data: [DONE]\n\n";
  std::tie(ec, n) =
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(done)), use_tuple);
  if (ec) co_return false;
  std::tie(ec, n) = co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
  co_return !ec && req.keep_alive();
}

// Shows the driver how many connections each proxy opened for its requests.
std::atomic<std::uint64_t> connections{0};
std::atomic<std::uint64_t> requests{0};

asio::awaitable<void> session(tcp::socket socket, const UpstreamOptions& opts) {
  socket.set_option(tcp::no_delay(true));
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
    if (ec) break;
    bool keep;
    if (req.method() == http::verb::get && req.target() == "/stats") {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.keep_alive(false);
      res.body() = fmt::format("connections {} requests {}\n", connections.load(), requests.load());
      res.prepare_payload();
      std::tie(ec, n) = co_await http::async_write(stream, res, use_tuple);
      break;
    }
    requests.fetch_add(1);
    if (req.body().find(R"("stream":true)") != std::string::npos) {
      keep = co_await stream_answer(stream, req, opts);
    } else {
      http::response<http::string_body> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = JSON_ANSWER;
      res.prepare_payload();
      std::tie(ec, n) = co_await http::async_write(stream, res, use_tuple);
      keep = !ec && req.keep_alive();
    }
    if (!keep) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, const UpstreamOptions& opts) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    connections.fetch_add(1);
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), opts), asio::detached);
  }
}

}  // namespace

int run_upstream(const UpstreamOptions& opts) {
  asio::io_context ioc(static_cast<int>(opts.threads));
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::printf("port %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);

  asio::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&](const beast::error_code&, int) { ioc.stop(); });
  asio::co_spawn(ioc, accept_loop(acceptor, opts), asio::detached);

  std::vector<std::thread> threads;
  for (unsigned i = 1; i < opts.threads; ++i) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace vosh_bench
