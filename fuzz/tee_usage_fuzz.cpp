// libFuzzer target for the response tee and usage extraction: a JSON or
// event-stream answer gives the same activity entry however it is cut into
// pieces, and the same as reading all its bytes at once also when it is
// longer than the tee keeps of its head. The reader of long bodies, with a
// line limit small enough that most event lines are read as they pass, gives
// what reading the bytes at once gives. The requested model, read from the
// same bytes as a request body without a tree, is what the tree reading
// gives.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "activity_log.hpp"
#include "tee.hpp"
#include "tree_reading.hpp"
#include "usage.hpp"

using vosh_core::ipc::ActivityEntry;
using vosh_daemon::ActivityLog;
using vosh_daemon::TeeBody;

namespace {

ActivityEntry record(std::string_view body, std::size_t piece) {
  auto log = ActivityLog::create();
  {
    // Started an hour ago: the latency is then never 0 ms nor the cap, so the
    // paths taken do not depend on how fast this machine reads a megabyte.
    const auto started = TeeBody::Clock::now() - std::chrono::hours(1);
    TeeBody tee(vosh_daemon::ParsedVoshHeaders{}, started, log, 200);
    for (std::size_t at = 0; at < body.size(); at += piece) tee.observe(body.substr(at, piece));
    tee.finalize();
  }
  auto entry = log->most_recent();
  if (!entry || log->size() != 1) std::abort();
  return *entry;
}

bool same(const ActivityEntry& a, const ActivityEntry& b) {
  return a.summary.model_used == b.summary.model_used &&
         a.summary.tier_used == b.summary.tier_used && a.summary.cost_usd == b.summary.cost_usd &&
         a.summary.tool_id == b.summary.tool_id && a.tokens_in == b.tokens_in &&
         a.tokens_out == b.tokens_out && a.status_code == b.status_code &&
         a.error_message == b.error_message;
}

// A stream's head of events that carry no usage, past the tee's head limit.
const std::string& long_head() {
  static const std::string head = [] {
    const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"words\"}}]}\n\n";
    std::string out = "data: {\"model\":\"head-model\",\"choices\":[]}\n\n";
    while (out.size() <= vosh_daemon::TEE_CAPTURE_LIMIT) out += event;
    return out;
  }();
  return head;
}

// The model of an entry whose body names none.
const std::string& whole_default_model() {
  static const std::string model = record("", 1).summary.model_used;
  return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const ActivityEntry whole = record(body, body.size() + 1);
  for (std::size_t piece : {1, 2, 7, 64}) {
    if (!same(record(body, piece), whole)) std::abort();
  }
  const vosh_daemon::Usage usage = vosh_daemon::extract_usage_and_model(body);
  if (whole.tokens_in != usage.tokens_in || whole.tokens_out != usage.tokens_out) std::abort();

  if (vosh_daemon::extract_requested_tier(body) != vosh_daemon::tier_by_tree(body)) std::abort();

  for (std::size_t piece : {1, 2, 7, 64}) {
    vosh_daemon::UsageReader reader(8);
    for (std::size_t at = 0; at < body.size(); at += piece) reader.feed(body.substr(at, piece));
    if (reader.finish() != usage) std::abort();
  }

  // An event stream past the head, and the body itself after a head of
  // one line of spaces (white space, were it JSON).
  const std::string long_bodies[] = {
      long_head() + std::string(body),
      std::string(vosh_daemon::TEE_CAPTURE_LIMIT, ' ') + "\n" + std::string(body)};
  for (const std::string& long_body : long_bodies) {
    const ActivityEntry long_whole = record(long_body, long_body.size());
    const vosh_daemon::Usage at_once = vosh_daemon::extract_usage_and_model(long_body);
    if (long_whole.tokens_in != at_once.tokens_in || long_whole.tokens_out != at_once.tokens_out ||
        long_whole.summary.model_used != at_once.model.value_or(whole_default_model())) {
      std::abort();
    }
    if (!same(record(long_body, 4093), long_whole)) std::abort();
  }
  return 0;
}
