/*
 * Moves a file into the freedesktop home trash. It reserves a free name by creating its .trashinfo
 * exclusively, then moves the file under that name without replacing anything. When a rename
 * crosses file systems, it copies, syncs and removes instead. If the move fails, the info file is
 * removed again, and a name found already taken in files/ sends it on to the next number.
 */
#include "platform/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "platform/opener.hpp"

namespace platform {

namespace fs = std::filesystem;

namespace {

base::Status sys_fail() { return base::fail(base::errno_text(errno)); }

base::Status make_private_dir(const fs::path& p) {
  // A path that already exists counts as success; its mode and type are left as they are.
  if (::mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return sys_fail();
}

std::string deletion_date() { return base::local_time("%Y-%m-%dT%H:%M:%S"); }

// Copies a file that cannot be renamed into the Trash (another file system): the copy is made exclusively, synced,
// and only then the original removed.
base::Status copy_then_remove(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return sys_fail();
  struct stat st;
  // Only regular files are copied; anything else is reported as EISDIR.
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    int e = S_ISREG(st.st_mode) ? errno : EISDIR;
    ::close(in);
    return base::fail(base::errno_text(e));
  }
  // O_EXCL makes the copy fail rather than overwrite a file already at the target; the permission
  // bits are kept.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::fail(base::errno_text(e));
  }
  base::Status st_copy;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st_copy = sys_fail();
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        st_copy = sys_fail();
        break;
      }
      done += w;
    }
    // The write loop's break leaves only that loop; this one stops the reading too.
    if (!st_copy) break;
  }
  if (st_copy) {
    // Access and modification times are carried over; a failure to set them is not reported.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    if (::fsync(out) != 0) st_copy = sys_fail();
  }
  if (::close(out) != 0 && st_copy) st_copy = sys_fail();
  ::close(in);
  // The original is removed only after the copy is synced and closed. On any failure the partial
  // copy goes instead, so the original stays.
  if (st_copy && ::unlink(from.c_str()) != 0) st_copy = sys_fail();
  if (!st_copy) ::unlink(to.c_str());
  return st_copy;
}

}  // namespace

fs::path trash_dir() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative $XDG_DATA_HOME is ignored.
  if (data != nullptr && data[0] == '/') return fs::path(data) / "Trash";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".local/share/Trash";
}

base::Status move_to_trash(const fs::path& file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  if (ec) return base::fail(ec.message() + fmt::format(" (os error {})", ec.value()));
  struct stat st;
  if (::lstat(absolute.c_str(), &st) != 0) return sys_fail();

  fs::path trash = trash_dir();
  VEL_TRYV(base::create_dirs(trash.parent_path()));
  VEL_TRYV(make_private_dir(trash));
  VEL_TRYV(make_private_dir(trash / "files"));
  VEL_TRYV(make_private_dir(trash / "info"));

  // The info file is created exclusively first: it reserves the name against other programs trashing at once.
  // The move never replaces a file already in files/ (one whose info was lost): the next number is taken then.
  const std::string stem = absolute.stem().native();
  const std::string ext = absolute.extension().native();
  const std::string text = "[Trash Info]\nPath=" + file_uri(absolute).substr(7) + "\nDeletionDate=" + deletion_date() + "\n";
  for (int n = 1; n < 10000; ++n) {
    // "clip.mp4" becomes "clip.3.mp4" at n = 3, and "notes" becomes "notes.3".
    std::string name = n == 1 ? absolute.filename().native() : fmt::format("{}.{}{}", stem, n, ext);
    fs::path info = trash / "info" / (name + ".trashinfo");
    int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return sys_fail();
    }
    // A single write must take the whole text. A short write counts as a failure and is reported
    // as EIO, since errno then says nothing.
    auto written = ::write(fd, text.data(), text.size());
    int werr = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size())) {
      ::unlink(info.c_str());
      return base::fail(base::errno_text(written < 0 ? werr : EIO));
    }
    fs::path target = trash / "files" / name;
    base::Status moved;
    if (::renameat2(AT_FDCWD, absolute.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      // RENAME_NOREPLACE fails rather than replace a file in files/. EXDEV means another file
      // system, so the file is copied.
      moved = errno == EXDEV ? copy_then_remove(absolute, target) : sys_fail();
    }
    if (moved) return moved;
    ::unlink(info.c_str());
    // If both the target and the source still exist, the failure was a name taken in files/
    // without its info, so the next number is tried.
    if (fs::exists(target, ec) && fs::exists(absolute, ec)) continue;  // the name was taken in files/
    return moved;
  }
  // All 9999 names were taken.
  return base::fail(base::errno_text(EEXIST));
}

}  // namespace platform
