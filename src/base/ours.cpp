#include "base/ours.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/text.hpp"

namespace base {

namespace {

OsResult<std::string> move_aside(const Dir& dir, const std::string& name) {
  for (int n = 1; n <= 1000; ++n) {
    std::string aside = fmt::format("{}.left-{}", name, n);
    auto moved = dir.rename_no_replace(name, aside);
    if (moved) return aside;
    if (moved.error().number != EEXIST) return stdx::unexpected(moved.error());
  }
  return stdx::unexpected(os_error(EEXIST));
}

}  // namespace

Result<std::string> set_aside(const Dir& dir, const std::string& name) {
  auto aside = move_aside(dir, name);
  if (!aside) return fail(aside.error());
  return *aside;
}

OsResult<int> create_fresh(const Dir& dir, const std::string& name, std::string_view area, mode_t mode) {
  // Tried first, so a free name costs one call; something that keeps reappearing at the name fails the creation
  // after a few rounds rather than filling the folder.
  for (int attempt = 0;; ++attempt) {
    auto made = dir.create_exclusive(name, mode);
    if (made || made.error().number != EEXIST || attempt == 3) return made;
    auto aside = move_aside(dir, name);
    if (!aside && aside.error().number == ENOENT) continue;  // gone meanwhile
    if (!aside) return stdx::unexpected(aside.error());
    diag(fmt::format("{}: what stood at {} is kept as {}", area, lossy_utf8((dir / name).native()), *aside));
  }
}

Status copy_all(int in, int out) {
  bool kernel = true;
  char buf[65536];
  for (;;) {
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n == 0) return {};
      if (n > 0) continue;
      if (errno == EINTR) continue;
      // Across file systems on older kernels, or where the file system cannot: the same copy in user space,
      // going on from where the kernel stopped (both offsets moved with what it copied).
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return fail(errno_text(errno));
      kernel = false;
    }
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text(errno));
    if (n == 0) return {};
    for (ssize_t at = 0; at < n;) {
      ssize_t w = ::write(out, buf + at, static_cast<std::size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno_text(errno));
      at += w;
    }
  }
}

}  // namespace base
