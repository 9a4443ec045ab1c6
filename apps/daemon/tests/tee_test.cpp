/*
 * Checks that a TeeBody fed an answer in pieces captures a bounded head of it and leaves exactly
 * one entry in the ActivityLog. Most tests follow one path: build the tee from header facts, a
 * start time, a log and a status, pass the body through feed() or observe(), then let finalize()
 * or the destructor write the entry. The inner braces end the tee's life before the log is read.
 * Models and counts are expected from the body, while tier, cost and the fallback model come from
 * header_facts(). With a TeeRecorder the entry appears only once its job has run or been
 * destroyed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "long_answers.hpp"
#include "tee.hpp"

namespace vosh_daemon {
namespace {

using namespace std::chrono_literals;
using Clock = TeeBody::Clock;

// No body below names "header-model", so finding it in an entry means that the body gave no usable
// model.
ParsedVoshHeaders header_facts() {
  ParsedVoshHeaders facts;
  facts.model_used = "header-model";
  facts.tier_used = "vosh-standard";
  facts.cost_usd = 0.002;
  return facts;
}

// Feeds `body` in pieces of `chunk` bytes (the last may be shorter).
void feed(TeeBody& tee, std::string_view body, std::size_t chunk) {
  // An empty body makes no observe() call at all, and `chunk` must be above zero or the loop would
  // not end. For example, 5000 bytes in chunks of 64 give 78 full pieces and one of 8 bytes,
  // because substr() cuts the count to what is left.
  for (std::size_t at = 0; at < body.size(); at += chunk) tee.observe(body.substr(at, chunk));
}

// `json` must stay on one line, since only its first line gets the "data: " prefix.
std::string event(std::string_view json) {
  return "data: " + std::string(json) + "\n\n";
}

// A streamed answer of at least `size` bytes: the model in the first event,
// content events after it, the usage only in the last event.
std::string long_stream(std::size_t size) {
  // With the model at one end and the usage at the other, keeping only the head would lose the
  // counts and keeping only the tail would lose the model.
  std::string body = event(R"({"model":"body-model","choices":[]})");
  const std::string filler =
      event(R"({"choices":[{"delta":{"content":"some streamed words, caf\u00e9 \u2603"}}]})");
  while (body.size() < size) body += filler;
  body += event(R"({"usage":{"prompt_tokens":321,"completion_tokens":4567}})");
  body += "data: [DONE]\n\n";
  return body;
}

// body_bytes() must count everything that passed, while captured() stops at the limit. The log is
// null here, so the tee must also be destroyed without one.
TEST(TeeBody, CapturesExactlyTheFirstMebibyte) {
  struct Case {
    const char* what;
    std::size_t body_size;
    std::size_t chunk;
  };
  // The limit falls differently in each case. Pieces of 64 KiB reach 1 MiB exactly after 16 calls.
  // Pieces of 9999 bytes have passed 1039896 bytes after 104 calls, so only the first 8680 bytes
  // of the next piece may be captured.
  const Case cases[] = {
      {"3 MiB in 64 KiB chunks", 3u << 20, 64u << 10},
      {"one 2 MiB chunk", 2u << 20, 2u << 20},
      {"odd chunks across the limit", (1u << 20) + 12345, 9999},
      {"smaller than the limit", 5000, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string body(c.body_size, '\0');
    // The pattern repeats every 26 bytes, which divides none of the smaller chunk sizes, so a
    // piece lost or stored twice would shift the letters and fail the comparison.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    TeeBody tee(header_facts(), Clock::now(), nullptr, 200);
    feed(tee, body, c.chunk);
    EXPECT_EQ(tee.body_bytes(), c.body_size);
    EXPECT_EQ(tee.captured(), std::string_view(body).substr(0, TEE_CAPTURE_LIMIT));
  }
}

// A body and the entry it must give.
struct EntryCase {
  const char* what;
  std::string body;
  const char* model;
  // Zero is also what an entry holds when the body gives no such count.
  std::uint32_t tokens_in;
  std::uint32_t tokens_out;
};

TEST(TeeBody, RecordsOneEntryAtTheEnd) {
  // In the last two cases the padding pushes the end of the document past the head. If the
  // document closes, its model and usage both count. If it breaks off it is not JSON, so even the
  // model in its first bytes is dropped and the header's name stands.
  const EntryCase cases[] = {
      {"empty body", "", "header-model", 0, 0},
      {"JSON body names the model",
       R"({"model":"body-model","usage":{"prompt_tokens":10,"completion_tokens":5}})", "body-model",
       10, 5},
      {"short stream", long_stream(0), "body-model", 321, 4567},
      {"JSON larger than the head",
       R"({"model":"body-model","pad":")" + std::string(2u << 20, 'x') +
           R"(","usage":{"prompt_tokens":1}})",
       "body-model", 1, 0},
      {"JSON larger than the head that breaks off",
       R"({"model":"body-model","pad":")" + std::string(2u << 20, 'x'), "header-model", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = ActivityLog::create();
    {
      TeeBody tee(header_facts(), Clock::now(), log, 201);
      feed(tee, c.body, 16384);
      tee.finalize();
      EXPECT_TRUE(tee.finalized());
      EXPECT_EQ(log->size(), 1u);
    }
    ASSERT_EQ(log->size(), 1u);  // destroying a finalized tee records nothing more
    // The size is asserted rather than expected, so the test stops before it reads an entry that
    // is not there.
    const auto e = *log->most_recent();
    EXPECT_EQ(e.summary.model_used, c.model);
    EXPECT_EQ(e.summary.tier_used, "vosh-standard");
    EXPECT_EQ(e.summary.cost_usd, 0.002);
    EXPECT_EQ(e.tokens_in, c.tokens_in);
    EXPECT_EQ(e.tokens_out, c.tokens_out);
    EXPECT_EQ(e.status_code, 201);
    EXPECT_FALSE(e.summary.tool_id);
    EXPECT_FALSE(e.error_message);
  }
}

TEST(TeeBody, UsageAtTheEndOfAStreamLongerThanTheHead) {
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t chunk;
  };
  // The 6 MiB chunk is larger than its body, so a single observe() call carries the model, the end
  // of the head and the usage.
  const Case cases[] = {
      {"just past the head, tail overlapping it", (1u << 20) + 100, 4096},
      {"5 MiB in small chunks", 5u << 20, 1000},
      {"5 MiB in one chunk", 5u << 20, 6u << 20},
      {"3 MiB in chunks larger than the tail", 3u << 20, 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = long_stream(c.size);
    auto log = ActivityLog::create();
    {
      TeeBody tee(header_facts(), Clock::now(), log, 200);
      feed(tee, body, c.chunk);
      tee.finalize();
    }
    ASSERT_EQ(log->size(), 1u);
    const auto e = *log->most_recent();
    EXPECT_EQ(e.summary.model_used, "body-model");
    EXPECT_EQ(e.tokens_in, 321u);
    EXPECT_EQ(e.tokens_out, 4567u);
  }
}

TEST(TeeBody, UsageLineAroundTheLineLimitOfALongStream) {
  // Lines up to the limit are read whole, longer ones as they pass: the
  // counts come through on either side of it.
  for (const std::size_t size : {EVENT_LINE_LIMIT - 1, EVENT_LINE_LIMIT, EVENT_LINE_LIMIT + 1}) {
    std::string usage = R"(data: {"usage":{"completion_tokens":77},"pad":")";
    const std::string close = "\"}";
    // The sum makes the line exactly `size` bytes without its newline. `size` must be at least the
    // prefix plus the closing two bytes, or the unsigned subtraction would wrap.
    usage += std::string(size - usage.size() - close.size(), 'p') + close;
    ASSERT_EQ(usage.size(), size);
    std::string body;
    while (body.size() < (1u << 20) + 200000) body += "data: {\"choices\":[]}\n";
    body += usage + "\n";
    // Pieces of 7 bytes split the long line many times over, while the last choice hands over the
    // whole body in one call.
    for (const std::size_t chunk :
         {std::size_t{7}, std::size_t{4096}, std::size_t{100000}, body.size()}) {
      SCOPED_TRACE(testing::Message() << "line of " << size << " in chunks of " << chunk);
      auto log = ActivityLog::create();
      {
        TeeBody tee(header_facts(), Clock::now(), log, 200);
        feed(tee, body, chunk);
      }
      EXPECT_EQ(log->most_recent()->tokens_out, 77u);
    }
  }
}

TEST(TeeBody, LongAnswersGiveTheirUsageWhereverItStands) {
  // The model stands before 3 MiB of text and the usage after it, all in one event, so the line
  // has to be read as it passes.
  std::string big_final =
      "data: {\"type\":\"response.completed\",\"response\":{\"model\":\"big\","
      "\"output\":[{\"content\":[{\"text\":\"";
  big_final += std::string(3u << 20, 'w');
  big_final += "\"}]}],\"usage\":{\"input_tokens\":5,\"output_tokens\":700000}}}\n\n";
  // The three delta streams expect the same 20000 output tokens whatever their length, so the
  // figure must come from the usage and not from counting deltas.
  const EntryCase cases[] = {
      {"Responses stream of 9000 deltas", responses_stream(9000), "gpt-5-codex", 1200, 20000},
      {"Responses stream of 12000 deltas", responses_stream(12000), "gpt-5-codex", 1200, 20000},
      {"Responses stream of 20000 deltas", responses_stream(20000), "gpt-5-codex", 1200, 20000},
      {"a final event of 3 MiB", big_final, "big", 5, 700000},
      {"3 MB embeddings answer", embeddings_answer(), "text-embedding-3-small", 4321, 0},
  };
  for (const auto& c : cases) {
    // A body that fits in the captured head would not exercise reading beyond it.
    ASSERT_GT(c.body.size(), TEE_CAPTURE_LIMIT) << c.what;
    for (const std::size_t chunk : {std::size_t{16384}, std::size_t{65536 + 7}, c.body.size()}) {
      SCOPED_TRACE(testing::Message() << c.what << " in chunks of " << chunk);
      auto log = ActivityLog::create();
      {
        TeeBody tee(header_facts(), Clock::now(), log, 200);
        feed(tee, c.body, chunk);
      }
      ASSERT_EQ(log->size(), 1u);
      const auto e = *log->most_recent();
      EXPECT_EQ(e.summary.model_used, c.model);
      EXPECT_EQ(e.tokens_in, c.tokens_in);
      EXPECT_EQ(e.tokens_out, c.tokens_out);
    }
  }
}

TEST(TeeBody, AbandonedStreamIsRecordedOnceWithUsageSoFar) {
  auto log = ActivityLog::create();
  // Setting the start 1.5 s back gives a known minimum latency without sleeping. The check is "at
  // least", since the test's own running time is added.
  const auto started = Clock::now() - 1500ms;
  {
    TeeBody tee(header_facts(), started, log, 200);
    tee.observe(event(R"({"model":"m","usage":{"input_tokens":9}})"));
    tee.observe("data: {\"choices\":[{\"delta\":");  // cut off mid-event
    EXPECT_EQ(log->size(), 0u);
  }  // the tool went away: dropped here
  ASSERT_EQ(log->size(), 1u);
  const auto e = *log->most_recent();
  EXPECT_EQ(e.summary.model_used, "m");
  EXPECT_EQ(e.tokens_in, 9u);
  EXPECT_EQ(e.status_code, 200);
  EXPECT_GE(e.summary.latency_ms, 1500u);
}

// Three chances to record arise here: two finalize() calls and the destructor. Only the first may
// write, and the 99 observed after it must not replace the 3.
TEST(TeeBody, UpstreamFailureThenDropRecordsOnce) {
  auto log = ActivityLog::create();
  {
    TeeBody tee(header_facts(), Clock::now(), log, 200);
    tee.observe(event(R"({"usage":{"output_tokens":3}})"));
    tee.finalize();  // the upstream body failed
    tee.observe(event(R"({"usage":{"output_tokens":99}})"));
    tee.finalize();
  }
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->most_recent()->tokens_out, 3u);
}

TEST(TeeBody, SameEntryHoweverTheAnswerIsCut) {
  // The JSON model name holds one character as raw UTF-8 and one as an escape, so some cuts fall
  // inside each. The stream mixes CRLF and LF, so others fall between the two bytes of a line
  // ending.
  const EntryCase cases[] = {
      {"JSON answer",
       "{\"id\":\"c1\",\"model\":\"caf\xc3\xa9-\\u2603\",\"choices\":[{\"message\":{\"content\":"
       "\"hi \\\"there\\\"\"}}],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":34}}",
       "caf\xc3\xa9-\xe2\x98\x83", 12, 34},
      {"event stream",
       "event: message_start\r\n"
       "data: {\"message\":{\"model\":\"claude\",\"usage\":{\"input_tokens\":25}}}\r\n\r\n"
       "data: {\"delta\":{\"text\":\"caf\xc3\xa9\"}}\n\n"
       "data: {\"usage\":{\"output_tokens\":15}}\n\ndata: [DONE]\n\n",
       "claude", 25, 15},
  };
  for (const auto& c : cases) {
    // The cut runs from 0 up to and including the size, so the first and last rounds also pass an
    // empty piece.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << c.what << " cut at " << cut);
      auto log = ActivityLog::create();
      {
        TeeBody tee(header_facts(), Clock::now(), log, 200);
        tee.observe(std::string_view(c.body).substr(0, cut));
        tee.observe(std::string_view(c.body).substr(cut));
      }
      ASSERT_EQ(log->size(), 1u);
      const auto e = *log->most_recent();
      EXPECT_EQ(e.summary.model_used, c.model);
      EXPECT_EQ(e.tokens_in, c.tokens_in);
      EXPECT_EQ(e.tokens_out, c.tokens_out);
    }
  }
}

TEST(TeeBody, RecorderBuildsTheEntryAfterTheCurrentStep) {
  const std::string answer = R"({"model":"body-model","usage":{"prompt_tokens":10}})";
  // A long stream goes to the pool, a short answer stays on its connection.
  const std::string stream = long_stream(TEE_SCAN_IN_PLACE_LIMIT + 1);
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "on the pool" : "on the connection");
    // Nothing runs on this context until run() is called, which keeps a job posted to it waiting.
    boost::asio::io_context connection;
    auto pool = std::make_shared<boost::asio::thread_pool>(1);
    auto log = ActivityLog::create();
    const auto started = Clock::now() - 1500ms;
    {
      TeeBody tee(header_facts(), started, log, 200, TeeRecorder{connection.get_executor(), pool});
      feed(tee, large ? stream : answer, 4096);
      tee.finalize();
    }
    // The empty-log check is made only for the connection, because the pool's thread may already
    // have written its entry. join() waits for that job, and as the context never runs in this
    // branch, the entry must come from the pool.
    if (large) {
      pool->join();
    } else {
      EXPECT_EQ(log->size(), 0u);  // nothing was read in the relay's step
      connection.run();
    }
    ASSERT_EQ(log->size(), 1u);
    const auto e = *log->most_recent();
    EXPECT_EQ(e.summary.model_used, "body-model");
    EXPECT_EQ(e.summary.tier_used, "vosh-standard");
    EXPECT_EQ(e.tokens_in, large ? 321u : 10u);
    EXPECT_EQ(e.status_code, 200);
    EXPECT_GE(e.summary.latency_ms, 1500u);
  }
}

TEST(TeeBody, DroppedTeeWhoseJobNeverRunsStillRecordsOnce) {
  auto log = ActivityLog::create();
  {
    // The context outlives the tee but not the log. Destroying it destroys the queued job unrun,
    // and the job must then still write its entry.
    boost::asio::io_context connection;
    {
      // The tool went away mid-stream; the connection's context then shuts
      // down before the job gets to run.
      TeeBody tee(header_facts(), Clock::now(), log, 200,
                  TeeRecorder{connection.get_executor(), nullptr});
      tee.observe(event(R"({"model":"m","usage":{"input_tokens":9}})"));
      tee.observe("data: {\"choices\":[{\"delta\":");
    }
    EXPECT_EQ(log->size(), 0u);
  }
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->most_recent()->summary.model_used, "m");
  EXPECT_EQ(log->most_recent()->tokens_in, 9u);
}

TEST(TeeBody, LatencyInWholeMillisecondsSaturated) {
  const auto t0 = Clock::now();
  // Parts of a millisecond are cut off, not rounded: 1999 µs gives 1.
  EXPECT_EQ(latency_ms_between(t0, t0 + 1999us), 1u);
  EXPECT_EQ(latency_ms_between(t0, t0 + 2s + 5ns), 2000u);
  // An end before the start gives 0 instead of wrapping to a huge unsigned value.
  EXPECT_EQ(latency_ms_between(t0, t0 - 5ms), 0u);
  EXPECT_EQ(latency_ms_between(t0, t0 + std::chrono::milliseconds(4294967295LL)), 4294967295u);
  // Sixty days are 5184000000 ms, more than 32 bits hold, so the result stays at the maximum.
  // Plain truncation would give 889032704.
  EXPECT_EQ(latency_ms_between(t0, t0 + std::chrono::hours(24 * 60)), 4294967295u);

  // The same cap seen through a tee that observed nothing, which still records its entry.
  auto log = ActivityLog::create();
  { TeeBody tee(header_facts(), Clock::now() - std::chrono::hours(24 * 60), log, 200); }
  EXPECT_EQ(log->most_recent()->summary.latency_ms, 4294967295u);
}

}  // namespace
}  // namespace vosh_daemon
