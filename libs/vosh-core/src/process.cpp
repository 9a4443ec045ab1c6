#include "vosh_core/process.hpp"

#include <pthread.h>

#include <atomic>

extern char** environ;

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

int spawn_program(pid_t& pid, const char* path, posix_spawn_file_actions_t& actions,
                  char* const argv[]) {
  // Accepted sockets and others are not all close-on-exec, and descriptors
  // inherited from the daemon's own parent may not be either.
  if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3); rc != 0) return rc;
  posix_spawnattr_t attr;
  if (const int rc = ::posix_spawnattr_init(&attr); rc != 0) return rc;
  const sigset_t mask = startup_signal_mask();
  (void)::posix_spawnattr_setsigmask(&attr, &mask);
  (void)::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(&pid, path, &actions, &attr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace vosh_core
