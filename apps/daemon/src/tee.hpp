#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "activity_log.hpp"
#include "usage.hpp"
#include "vosh_headers.hpp"

namespace vosh_daemon {

// The first bytes of a body kept for usage extraction. A longer body is
// read as it passes instead (UsageReader), from its first byte on.
inline constexpr std::size_t TEE_CAPTURE_LIMIT = 1 << 20;
// Kept bytes up to which the entry is built on the connection's own thread:
// reading them takes a few microseconds, no more than handing them to
// another thread costs.
inline constexpr std::size_t TEE_SCAN_IN_PLACE_LIMIT = 16 << 10;

// Where a tee builds its entry once the body is over, so that reading the
// kept bytes never holds up the connection's next request or another
// connection on its thread.
struct TeeRecorder {
  // Runs a small body's entry once the connection's current step is done.
  boost::asio::any_io_executor connection;
  // Runs a larger one away from the I/O threads; none: on the connection.
  std::shared_ptr<boost::asio::thread_pool> pool;
};

// Watches a relayed response body and records exactly one activity entry for
// it. The relay hands every chunk to observe() after it has passed the chunk
// on, and calls finalize() when the upstream body ends or fails. Destroying
// the tee, e.g. because the tool went away, finalizes it if that has not
// happened yet. finalize() stamps the entry (time, latency) at once; with a
// recorder the kept bytes are read and the entry pushed later, and a job
// that never gets to run still pushes it when it is dropped. Hold the tee in
// a std::optional or std::unique_ptr; it is neither copied nor moved.
class TeeBody {
 public:
  using Clock = std::chrono::steady_clock;

  TeeBody(ParsedVoshHeaders parsed, Clock::time_point started, std::shared_ptr<ActivityLog> log,
          std::uint16_t status, std::optional<TeeRecorder> recorder = std::nullopt);
  TeeBody(const TeeBody&) = delete;
  TeeBody& operator=(const TeeBody&) = delete;
  ~TeeBody();

  // Keeps what the capture limit allows, or reads the chunk on once the body
  // is longer; never delays the chunk.
  void observe(std::string_view chunk);
  // Records the entry once (or hands it to the recorder); later calls do
  // nothing.
  void finalize();

  bool finalized() const { return finalized_; }
  std::string_view captured() const { return captured_; }
  std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  std::optional<ParsedVoshHeaders> parsed_;
  std::string captured_;
  // Once the body outgrew captured_: what has been read of it all.
  std::unique_ptr<UsageReader> reader_;
  std::uint64_t body_bytes_ = 0;
  Clock::time_point started_;
  std::shared_ptr<ActivityLog> log_;
  std::uint16_t status_;
  std::optional<TeeRecorder> recorder_;
  bool finalized_ = false;
};

// Whole milliseconds from `started` to `now`, saturated to the u32 range.
std::uint32_t latency_ms_between(TeeBody::Clock::time_point started,
                                 TeeBody::Clock::time_point now);

}  // namespace vosh_daemon
