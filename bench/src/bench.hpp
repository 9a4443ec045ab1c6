#pragma once

// Shared pieces of the benchmark tool: the clock, sample sets and the
// entry points of the fake upstream and the load generator.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vosh_bench {

// CLOCK_MONOTONIC is one clock for every process on the machine, so the
// upstream's send stamps and the client's receipt times compare directly.
inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Samples in microseconds.
class Samples {
 public:
  void add(double v) { values_.push_back(v); }
  void merge(const Samples& other) {
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
  }
  std::size_t size() const { return values_.size(); }
  // Nearest-rank percentile, q in (0, 1]; 0 when empty.
  double percentile(double q) const;
  double median() const { return percentile(0.5); }
  double p99() const { return percentile(0.99); }

 private:
  std::vector<double> values_;
};

struct UpstreamOptions {
  int events = 200;  // paced events per streamed answer
  int gap_us = 250;  // time between two events
  std::size_t bulk_bytes = 50u << 20;
  unsigned threads = 6;
};

// Serves on 127.0.0.1 at a free port, prints "port N" on standard output,
// and runs until SIGTERM or SIGINT. Returns the process exit status.
int run_upstream(const UpstreamOptions& opts);

// What the fake upstream answers: a JSON completion, a paced SSE stream, or
// one long stream sent as fast as it goes (chosen by the request body).
enum class Answer { json, sse, bulk };

// A chat request body of about `bytes` (0: a short two-message chat) with a
// "model" member and a long "messages" history.
std::string chat_body(Answer answer, std::size_t bytes);

struct LoadSpec {
  std::uint16_t port = 0;
  Answer answer = Answer::json;
  std::size_t body_bytes = 0;  // request body size, see chat_body
  int concurrency = 1;
  int requests = 0;  // measured, spread evenly over the connections
  int warmup = 0;    // sent first on the same connections, not measured
  unsigned threads = 1;
};

struct LoadResult {
  Samples latency;      // request written .. response complete
  Samples ttfb;         // request written .. first body bytes
  Samples event_delay;  // upstream stamp .. event complete at the client
  Samples gap_extra;    // gap between two events at the client minus at the upstream
  std::uint64_t events = 0;
  std::uint64_t coalesced = 0;   // events that arrived in one read with an earlier one
  std::uint64_t body_bytes = 0;  // response body bytes read
  std::uint64_t ok = 0;
  std::uint64_t errors = 0;
  std::string first_error;
  double seconds = 0;  // wall time of the measured requests

  void merge(const LoadResult& other);
  double rps() const { return seconds > 0 ? static_cast<double>(ok) / seconds : 0; }
};

LoadResult run_load(const LoadSpec& spec);

}  // namespace vosh_bench
