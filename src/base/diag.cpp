/*
 * Writes diagnostic lines to standard error, and runs thread bodies under a catch-all that turns
 * each exception into such a line.
 */
#include "base/diag.hpp"

#include <unistd.h>

#include <exception>
#include <string>

namespace base {

void diag(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed or zero-length write gives up on the rest of the line rather than retrying.
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool run_guarded(std::string_view what, const std::function<void()>& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    diag(std::string(what) + ": " + e.what());
  } catch (...) {
    diag(what);
  }
  return false;
}

}  // namespace base
