#include "tee.hpp"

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

  // The body's first bytes, or the reader of a body that outgrew them.
  void keep(std::string head, std::unique_ptr<UsageReader> reader) {
    head_ = std::move(head);
    reader_ = std::move(reader);
  }
  std::size_t kept_bytes() const { return reader_ ? reader_->kept_line_bytes() : head_.size(); }

  void record() {
    if (recorded_) return;
    recorded_ = true;
    const Usage usage = reader_ ? reader_->finish() : extract_usage_and_model(head_);
    if (usage.model) entry_.summary.model_used = *usage.model;
    entry_.tokens_in = usage.tokens_in;
    entry_.tokens_out = usage.tokens_out;
    if (log_) log_->push(std::move(entry_));
  }

 private:
  vosh_core::ipc::ActivityEntry entry_;
  std::shared_ptr<ActivityLog> log_;
  std::string head_;
  std::unique_ptr<UsageReader> reader_;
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
  if (reader_) {
    reader_->feed(chunk);
    return;
  }
  const std::size_t room = TEE_CAPTURE_LIMIT - captured_.size();
  captured_.append(chunk.substr(0, room));
  if (chunk.size() <= room) return;
  // Longer than the head: the reader starts over from the first byte, and
  // from now on reads each chunk as it passes.
  reader_ = std::make_unique<UsageReader>();
  reader_->feed(captured_);
  reader_->feed(chunk.substr(room));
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
  pending->keep(reader_ ? std::string() : std::move(captured_), std::move(reader_));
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
