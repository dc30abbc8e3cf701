#include "base/ours.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace base {

OsResult<Fd> open_folder(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return stdx::unexpected(os_error(errno));
  return Fd(fd);
}

OsResult<Fd> open_subfolder(int dir, const std::string& name, std::optional<mode_t> create) {
  if (create && ::mkdirat(dir, name.c_str(), *create) != 0 && errno != EEXIST)
    return stdx::unexpected(os_error(errno));
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return stdx::unexpected(os_error(errno));
  return Fd(fd);
}

bool regular_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::size_t remove_ours(int dir, const std::function<bool(std::string_view)>& ours) {
  // The listing gets a descriptor of its own: closedir closes it, and `dir` stays the caller's.
  int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return 1;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return 1;
  }
  std::size_t left = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string n(name);
    if (!ours(name) || !regular_at(dir, n) || ::unlinkat(dir, n.c_str(), 0) != 0) ++left;
  }
  ::closedir(d);
  return left;
}

bool remove_folder_of_ours(int dir, const std::string& name, const std::function<bool(std::string_view)>& ours) {
  auto folder = open_subfolder(dir, name);
  if (!folder) return folder.error().number == ENOENT;
  if (remove_ours(folder->get(), ours) != 0) return false;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

Result<std::string> set_aside(int dir, const std::string& name) {
  for (int n = 1; n <= 1000; ++n) {
    std::string aside = fmt::format("{}.left-{}", name, n);
    if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  return fail(errno_text(EEXIST));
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
