/*
 * Fills buffers from getrandom with default flags, retrying interruptions and short reads.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace base {

bool random_bytes(void* out, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // A zero count also fails, so the loop cannot spin.
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace base
