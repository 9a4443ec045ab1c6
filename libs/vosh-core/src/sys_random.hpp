#pragma once

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace vosh_core::detail {

// Fills `buf` from the kernel's random source. getrandom only fails on a
// kernel without it (older than 3.17), which this daemon does not run on.
inline void fill_random(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::getrandom(p + done, len - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vosh_core::detail
