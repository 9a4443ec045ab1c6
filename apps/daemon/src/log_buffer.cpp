/*
 * Flattens log events to text and keeps the newest in memory. Time stamping and composing happen
 * before the mutex is taken, so the lock covers only the ring and its push counter.
 */
#include "log_buffer.hpp"

#include "vosh_core/time.hpp"

namespace vosh_daemon {

void LogBuffer::push(LogLine line) {
  std::lock_guard lock(mutex_);
  if (ring_.size() >= LOG_RING_CAPACITY) ring_.pop_front();
  ring_.push_back(std::move(line));
  ++total_pushed_;
}

LogTail LogBuffer::tail(std::size_t n) const {
  std::lock_guard lock(mutex_);
  std::size_t k = std::min(n, ring_.size());
  LogTail out;
  out.lines.assign(ring_.end() - static_cast<std::ptrdiff_t>(k), ring_.end());
  // The second test catches dropped lines: after 2001 pushes the ring holds 2000, so even
  // tail(5000) reports truncation.
  out.truncated = k < ring_.size() || ring_.size() < total_pushed_;
  return out;
}

std::string compose_log_message(const vosh_core::log::Event& event) {
  // A field named "message" stands for the message itself.
  std::string text = event.message;
  for (const auto& f : event.fields) {
    // With several such fields the last one wins.
    if (f.name == "message") text = f.value;
  }
  for (const auto& f : event.fields) {
    if (f.name == "message") continue;
    if (!text.empty()) text += ' ';
    text += f.name;
    text += '=';
    text += f.value;
  }
  // Escaping comes after joining, so line feeds in field names and values are covered too.
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void LogBufferLayer::on_event(const vosh_core::log::Event& event) {
  LogLine line{vosh_core::format_rfc3339_millis(vosh_core::now_utc()),
               std::string(vosh_core::log::level_text(event.level)), compose_log_message(event)};
  buffer_->push(std::move(line));
}

}  // namespace vosh_daemon
