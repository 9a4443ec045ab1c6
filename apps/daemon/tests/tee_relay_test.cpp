/*
 * Sends a streamed answer of more than 3 MiB from a fake upstream through the proxy handler to a
 * loopback client, then checks the one activity entry it leaves. The log may be read only after
 * the server is gone, the client loop has stopped and the blocking pool has been joined, in that
 * order.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fake_upstream.hpp"
#include "http_client.hpp"
#include "proxy.hpp"
#include "router.hpp"
#include "state.hpp"
#include "tee.hpp"
#include "test_support.hpp"

namespace vosh_daemon {
namespace {

std::string event(std::string_view json) {
  return "data: " + std::string(json) + "\n\n";
}

TEST(TeeRelay, StreamLongerThanTheHeadIsRecordedWithItsFinalUsage) {
  std::string body = event(R"({"model":"body-model","choices":[]})");
  while (body.size() < (3u << 20)) body += event(R"({"choices":[{"delta":{"content":"words"}}]})");
  // The counts stand only here, far behind the captured head, so they can be found only in the
  // kept tail.
  body += event(R"({"usage":{"prompt_tokens":321,"completion_tokens":4567}})") + "data: [DONE]\n\n";
  vosh_test::FakeUpstream up([&](vosh_test::UpstreamConn& c, const vosh_test::ReceivedRequest&) {
    c.write(
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n"
        "x-vosh-model-used: header-model\r\nx-vosh-tier-used: vosh-reasoning\r\n"
        "x-vosh-cost-usd: 0.5\r\nx-vosh-category: code\r\n\r\n");
    // Cutting at 50000 bytes ignores event borders, so events arrive split across chunks.
    for (std::size_t at = 0; at < body.size(); at += 50000) {
      c.write(vosh_test::http_chunk(std::string_view(body).substr(at, 50000)));
    }
    c.write("0\r\n\r\n");
  });

  boost::asio::io_context client_io;
  // Without the guard, run() would return at once, as no request is pending yet.
  auto work = boost::asio::make_work_guard(client_io);
  std::thread client_thread([&] { client_io.run(); });
  HttpClientOptions options;
  options.use_env_proxy = false;
  auto state = ControlState::create({up.url(), "k", 0}, {}, nullptr, LogBuffer::create(), "t");
  {
    // Leaving this scope closes the client and stops the server while the upstream client's loop
    // still runs.
    Router router;
    router.any("/v1/chat/completions",
               dataplane_handler(
                   AppState{*HttpClient::create(client_io.get_executor(), options), state}, {}));
    vosh_test::RunningServer server(std::move(router));
    vosh_test::Client tool(server.port());
    tool.send(
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}");
    const std::string raw = tool.read_to_eof();
    // The raw answer also holds the header and the chunk framing, so it must be longer than the
    // body.
    EXPECT_GT(raw.size(), body.size());
    EXPECT_TRUE(raw.ends_with("0\r\n\r\n"));
  }
  work.reset();
  client_io.stop();  // pooled idle connections would keep it running
  client_thread.join();
  // A body this long is read on the blocking pool.
  state.blocking_pool->join();

  ASSERT_EQ(state.activity_log->size(), 1u);
  const auto e = *state.activity_log->most_recent();
  // The model in the body beats the one in the header, while tier and cost come from headers
  // alone.
  EXPECT_EQ(e.summary.model_used, "body-model");
  EXPECT_EQ(e.summary.tier_used, "vosh-reasoning");
  EXPECT_EQ(e.summary.cost_usd, 0.5);
  EXPECT_EQ(e.tokens_in, 321u);
  EXPECT_EQ(e.tokens_out, 4567u);
  EXPECT_EQ(e.status_code, 200);
}

}  // namespace
}  // namespace vosh_daemon
