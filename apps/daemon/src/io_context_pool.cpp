/*
 * Creates a set of io_contexts, each held open by a work guard, and hands them out in rotation.
 * run() gives each its own thread and blocks until release() has dropped the guards and the
 * remaining work is done.
 */
#include "io_context_pool.hpp"

#include <algorithm>
#include <thread>

namespace vosh_daemon {

IoContextPool::IoContextPool(std::size_t size) {
  size = std::max<std::size_t>(size, 1);
  contexts_.reserve(size);
  guards_.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The hint tells Asio one thread runs it: handlers posted from that
    // thread stay on a private queue.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

IoContextPool::~IoContextPool() {
  release();
}

boost::asio::io_context& IoContextPool::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoContextPool::run() {
  std::vector<std::thread> threads;
  // The constructor's minimum of one context keeps this subtraction from wrapping.
  threads.reserve(contexts_.size() - 1);
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([ctx = contexts_[i].get()] { ctx->run(); });
  }
  contexts_[0]->run();
  for (auto& t : threads) t.join();
}

void IoContextPool::release() {
  // Only the first caller resets the guards, so the destructor may follow an explicit release().
  if (released_.exchange(true)) return;
  for (auto& g : guards_) g.reset();
}

}  // namespace vosh_daemon
