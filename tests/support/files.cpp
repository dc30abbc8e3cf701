/*
 * Sets a file's access and modification times to one value, given either as seconds and
 * nanoseconds or as a system clock time point, and throws std::system_error carrying errno when
 * the system call fails.
 */
#include "support/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>
#include <system_error>

namespace testing_support {

void set_mtime(const std::filesystem::path& p, std::int64_t seconds, long nanoseconds) {
  struct timespec ts[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "utimensat " + p.native());
}

void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // For example, 1500000000250000000 ns splits into 1500000000 s and 250000000 ns.
  set_mtime(p, ns / 1000000000, static_cast<long>(ns % 1000000000));
}

}  // namespace testing_support
