#include "tee.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>

#include "usage.hpp"

namespace vosh_daemon {

namespace {

// An entry stamped at the end of its body, waiting for the usage read from
// the kept bytes. It is pushed exactly once: when its job runs, or when the
// job is dropped unrun (its executor shut down).
class PendingEntry {
 public:
  PendingEntry(vosh_core::ipc::ActivityEntry entry, std::shared_ptr<ActivityLog> log)
      : entry_(std::move(entry)), log_(std::move(log)) {}
  PendingEntry(const PendingEntry&) = delete;
  PendingEntry& operator=(const PendingEntry&) = delete;
  ~PendingEntry() {
    try {
      record();
    } catch (...) {
      // Out of memory while recording: the entry is lost, the relay is not.
    }
  }

  // The body's first bytes and, when it outgrew them, the whole lines of
  // its kept tail (`lines` bytes from `from`).
  void keep(std::string head, std::string tail, std::size_t from, std::size_t lines,
            bool long_body) {
    head_ = std::move(head);
    tail_ = std::move(tail);
    tail_from_ = from;
    tail_size_ = lines;
    long_body_ = long_body;
  }
  std::size_t kept_bytes() const { return head_.size() + tail_size_; }

  void record() {
    if (recorded_) return;
    recorded_ = true;
    const Usage usage = long_body_
                            ? extract_usage_head_and_tail(
                                  head_, std::string_view(tail_).substr(tail_from_, tail_size_))
                            : extract_usage_and_model(head_);
    if (usage.model) entry_.summary.model_used = *usage.model;
    entry_.tokens_in = usage.tokens_in;
    entry_.tokens_out = usage.tokens_out;
    if (log_) log_->push(std::move(entry_));
  }

 private:
  vosh_core::ipc::ActivityEntry entry_;
  std::shared_ptr<ActivityLog> log_;
  std::string head_;
  std::string tail_;
  std::size_t tail_from_ = 0;
  std::size_t tail_size_ = 0;
  bool long_body_ = false;
  bool recorded_ = false;
};

}  // namespace

TeeBody::TeeBody(ParsedVoshHeaders parsed, Clock::time_point started,
                 std::shared_ptr<ActivityLog> log, std::uint16_t status,
                 std::optional<TeeRecorder> recorder)
    : parsed_(std::move(parsed)),
      started_(started),
      log_(std::move(log)),
      status_(status),
      recorder_(std::move(recorder)) {}

TeeBody::~TeeBody() {
  try {
    finalize();
  } catch (...) {
    // Out of memory while recording: the entry is lost, the relay is not.
  }
}

void TeeBody::observe(std::string_view chunk) {
  if (finalized_) return;  // recorded already: nothing more to keep
  body_bytes_ += chunk.size();
  if (captured_.size() < TEE_CAPTURE_LIMIT) {
    captured_.append(chunk.substr(0, TEE_CAPTURE_LIMIT - captured_.size()));
  }

  constexpr std::size_t keep_max = 2 * TEE_TAIL_LIMIT;
  if (chunk.size() >= keep_max) {
    before_tail_ = chunk[chunk.size() - TEE_TAIL_LIMIT - 1];
    tail_.assign(chunk.substr(chunk.size() - TEE_TAIL_LIMIT));
    return;
  }
  tail_.append(chunk);
  if (tail_.size() > keep_max) {
    const std::size_t cut = tail_.size() - TEE_TAIL_LIMIT;
    before_tail_ = tail_[cut - 1];
    tail_.erase(0, cut);
  }
}

std::string_view TeeBody::tail_lines() const {
  if (body_bytes_ <= TEE_CAPTURE_LIMIT) return {};
  std::string_view tail = tail_;
  std::optional<char> before = before_tail_;
  if (tail.size() > TEE_TAIL_LIMIT) {
    before = tail[tail.size() - TEE_TAIL_LIMIT - 1];
    tail.remove_prefix(tail.size() - TEE_TAIL_LIMIT);
  }
  // Unless the tail starts a line, its first line is a fragment.
  if (before && *before != '\n') {
    const auto nl = tail.find('\n');
    if (nl == std::string_view::npos) return {};
    tail.remove_prefix(nl + 1);
  }
  return tail;
}

std::uint32_t latency_ms_between(TeeBody::Clock::time_point started,
                                 TeeBody::Clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count();
  if (ms <= 0) return 0;
  constexpr auto max = std::numeric_limits<std::uint32_t>::max();
  return ms >= static_cast<std::int64_t>(max) ? max : static_cast<std::uint32_t>(ms);
}

void TeeBody::finalize() {
  if (finalized_) return;
  finalized_ = true;
  if (!parsed_) return;
  ParsedVoshHeaders facts = std::move(*parsed_);
  parsed_.reset();

  facts.latency_ms = latency_ms_between(started_, Clock::now());
  auto pending = std::make_unique<PendingEntry>(
      build_entry(std::move(facts), std::nullopt, status_, 0, 0, std::nullopt), std::move(log_));
  const bool long_body = body_bytes_ > TEE_CAPTURE_LIMIT;
  const std::string_view lines = tail_lines();
  const std::size_t from =
      lines.empty() ? 0 : static_cast<std::size_t>(lines.data() - tail_.data());
  pending->keep(std::move(captured_), std::move(tail_), from, lines.size(), long_body);
  if (!recorder_) return;  // recorded as `pending` goes

  const bool in_place = pending->kept_bytes() <= TEE_SCAN_IN_PLACE_LIMIT || !recorder_->pool;
  auto job = [p = std::move(pending)] { p->record(); };
  if (in_place) {
    boost::asio::post(recorder_->connection, std::move(job));
  } else {
    boost::asio::post(*recorder_->pool, std::move(job));
  }
}

}  // namespace vosh_daemon
