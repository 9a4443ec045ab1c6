#pragma once

// The in-memory ring of the newest log lines, fed by LogBufferLayer (a sink
// of the log pipeline) and read by the control API and the diagnostics.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vosh_core/ipc.hpp"
#include "vosh_core/log.hpp"

namespace vosh_daemon {

using vosh_core::ipc::LogLine;
using vosh_core::ipc::LogTail;

inline constexpr std::size_t LOG_RING_CAPACITY = 2000;

class LogBuffer {
 public:
  static std::shared_ptr<LogBuffer> create() { return std::make_shared<LogBuffer>(); }

  void push(LogLine line);
  // The newest min(n, held) lines; truncated when fewer are returned than are
  // held, or when any line was ever dropped.
  LogTail tail(std::size_t n) const;

 private:
  mutable std::mutex mutex_;
  std::deque<LogLine> ring_;
  std::uint64_t total_pushed_ = 0;
};

// "message k=v k2=v2" with line feeds shown as "\n".
std::string compose_log_message(const vosh_core::log::Event& event);

class LogBufferLayer final : public vosh_core::log::Sink {
 public:
  explicit LogBufferLayer(std::shared_ptr<LogBuffer> buffer) : buffer_(std::move(buffer)) {}
  void on_event(const vosh_core::log::Event& event) override;

 private:
  std::shared_ptr<LogBuffer> buffer_;
};

}  // namespace vosh_daemon
