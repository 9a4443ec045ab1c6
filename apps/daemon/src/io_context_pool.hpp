#pragma once

// A fixed set of io_contexts, each run by exactly one thread. Work that stays
// on one context (a connection's session, its upstream sockets and timers)
// never hands completions from thread to thread, which is what a single
// io_context shared by many threads does on every step.

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace vosh_daemon {

class IoContextPool {
 public:
  // `size` contexts (at least one).
  explicit IoContextPool(std::size_t size);
  IoContextPool(const IoContextPool&) = delete;
  IoContextPool& operator=(const IoContextPool&) = delete;
  ~IoContextPool();

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& at(std::size_t i) { return *contexts_[i]; }
  // The contexts in turn; safe from any thread.
  boost::asio::io_context& next();

  // Runs context 0 on the calling thread and every other one on a thread of
  // its own; returns once release() was called and all have run out of work.
  void run();
  // Lets every context's run() return once its remaining work is done.
  // Safe from any thread; idempotent.
  void release();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> next_{0};
};

}  // namespace vosh_daemon
