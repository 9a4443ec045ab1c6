#include "tee.hpp"

#include <algorithm>
#include <limits>

#include "usage.hpp"

namespace vosh_daemon {

TeeBody::TeeBody(ParsedVoshHeaders parsed, Clock::time_point started,
                 std::shared_ptr<ActivityLog> log, std::uint16_t status)
    : parsed_(std::move(parsed)), started_(started), log_(std::move(log)), status_(status) {}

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

  const Usage usage = body_bytes_ > TEE_CAPTURE_LIMIT
                          ? extract_usage_head_and_tail(captured_, tail_lines())
                          : extract_usage_and_model(captured_);
  if (usage.model) facts.model_used = *usage.model;
  facts.latency_ms = latency_ms_between(started_, Clock::now());
  auto entry = build_entry(std::move(facts), std::nullopt, status_, usage.tokens_in,
                           usage.tokens_out, std::nullopt);
  if (log_) log_->push(std::move(entry));
}

}  // namespace vosh_daemon
