#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "activity_log.hpp"
#include "vosh_headers.hpp"

namespace vosh_daemon {

// The first bytes of a body kept for usage extraction.
inline constexpr std::size_t TEE_CAPTURE_LIMIT = 1 << 20;
// The last bytes kept beside them: a long stream reports its usage in its
// final events, far past the head.
inline constexpr std::size_t TEE_TAIL_LIMIT = 64 << 10;

// Watches a relayed response body and records exactly one activity entry for
// it. The relay hands every chunk to observe() in the step it passes the
// chunk on, and calls finalize() when the upstream body ends (before the
// final write to the tool, so the entry exists once the tool has the whole
// answer) or fails. Destroying the tee, e.g. because the tool went away,
// records the entry if that has not happened yet. Hold it in a
// std::optional or std::unique_ptr; it is neither copied nor moved.
class TeeBody {
 public:
  using Clock = std::chrono::steady_clock;

  TeeBody(ParsedVoshHeaders parsed, Clock::time_point started, std::shared_ptr<ActivityLog> log,
          std::uint16_t status);
  TeeBody(const TeeBody&) = delete;
  TeeBody& operator=(const TeeBody&) = delete;
  ~TeeBody();

  // Keeps what the capture limits allow; never delays the chunk.
  void observe(std::string_view chunk);
  // Records the entry once; later calls do nothing.
  void finalize();

  bool finalized() const { return finalized_; }
  std::string_view captured() const { return captured_; }
  std::uint64_t body_bytes() const { return body_bytes_; }
  // The whole lines of the kept tail, when the body outgrew the head.
  std::string_view tail_lines() const;

 private:
  std::optional<ParsedVoshHeaders> parsed_;
  std::string captured_;
  // The body's last bytes: between TEE_TAIL_LIMIT and twice that once the
  // body is long enough, trimmed in bulk to keep appends cheap.
  std::string tail_;
  // The body byte just before tail_[0], once bytes have been trimmed off.
  std::optional<char> before_tail_;
  std::uint64_t body_bytes_ = 0;
  Clock::time_point started_;
  std::shared_ptr<ActivityLog> log_;
  std::uint16_t status_;
  bool finalized_ = false;
};

// Whole milliseconds from `started` to `now`, saturated to the u32 range.
std::uint32_t latency_ms_between(TeeBody::Clock::time_point started,
                                 TeeBody::Clock::time_point now);

}  // namespace vosh_daemon
