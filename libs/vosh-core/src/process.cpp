/*
 * Stores one signal mask and returns it later, or the calling thread's current mask if none was
 * recorded.
 */
#include "vosh_core/process.hpp"

#include <pthread.h>

#include <atomic>

namespace vosh_core {

namespace {

sigset_t recorded_mask;
std::atomic<bool> recorded{false};

}  // namespace

void record_startup_signal_mask(const sigset_t& mask) {
  recorded_mask = mask;
  // Pairs with the acquire load below: a reader that sees true also sees the whole mask.
  recorded.store(true, std::memory_order_release);
}

sigset_t startup_signal_mask() {
  if (recorded.load(std::memory_order_acquire)) return recorded_mask;
  sigset_t current;
  sigemptyset(&current);
  (void)::pthread_sigmask(SIG_BLOCK, nullptr, &current);
  return current;
}

}  // namespace vosh_core
