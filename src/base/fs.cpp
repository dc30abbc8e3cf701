#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace base {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may answer a static text instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

OsError os_error(int number) { return OsError{number, errno_text(number)}; }

namespace {

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  return fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
}

}  // namespace

Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  VEL_TRY(int fd, open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  auto st = write_all(fd, bytes);
  if (::close(fd) != 0 && st) st = fail(errno_text(errno));
  return st;
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                    const std::filesystem::path& temp) {
  std::filesystem::path tmp = temp;
  const bool exclusive = tmp.empty();
  if (exclusive) {
    tmp = path;
    tmp += temp_suffix();
  }
  // A name the format fixes may hold anything: only a regular file there is truncated and written.
  VEL_TRY(int fd, exclusive ? create_exclusive(tmp, mode) : open_regular(tmp, O_WRONLY | O_CREAT | O_TRUNC, mode));
  auto st = write_all(fd, bytes);
  if (st && ::fchmod(fd, mode) != 0) st = fail(errno_text(errno));
  if (st && ::fsync(fd) != 0) st = fail(errno_text(errno));
  if (::close(fd) != 0 && st) st = fail(errno_text(errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(errno_text(errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Result<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return fail("file too large");
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  VEL_TRY(int fd, open_regular(path, O_RDONLY));
  auto out = read_all(fd, limit);
  ::close(fd);
  return out;
}

OsResult<int> create_exclusive(const std::filesystem::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return stdx::unexpected(os_error(errno));
  return fd;
}

OsResult<int> open_regular(const std::filesystem::path& path, int flags, mode_t mode) {
  auto refuse = [](int fd, OsError error) -> OsResult<int> {
    if (fd >= 0) ::close(fd);
    return stdx::unexpected(std::move(error));
  };
  const bool truncate = (flags & O_TRUNC) != 0;
  int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return refuse(fd, os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(fd, os_error(errno));
  if (!S_ISREG(st.st_mode)) return refuse(fd, OsError{EINVAL, "not a regular file"});
  int fl = ::fcntl(fd, F_GETFL);
  if ((fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) || (truncate && ::ftruncate(fd, 0) != 0))
    return refuse(fd, os_error(errno));
  return fd;
}

Result<ChildOutput> ChildOutput::make(const std::filesystem::path& folder, const std::filesystem::path& name) {
  std::string leaf(kChildOutputPrefix);
  leaf.append("XXXXXX");
  std::string pattern = (folder / leaf).native();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(errno_text(errno));
  std::filesystem::path dir = pattern;
  return ChildOutput(dir, dir / name);
}

ChildOutput::ChildOutput(ChildOutput&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

ChildOutput::~ChildOutput() {
  if (folder_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::optional<off_t> ChildOutput::size() const {
  struct stat st {};
  if (::lstat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_size;
}

Status ChildOutput::place(const std::filesystem::path& target) const {
  if (!size()) return fail("not a regular file");
  return rename_no_replace(file_, target);
}

Status create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.message() + fmt::format(" (os error {})", ec.value()));
  return {};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return fail(errno_text(errno));
  // A file system without the flag: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  ::unlink(from.c_str());
  return {};
}

Result<std::filesystem::path> canonical(const std::filesystem::path& path) {
  std::error_code ec;
  auto c = std::filesystem::canonical(path, ec);
  if (ec) return fail(errno_text(ec.value()));
  return c;
}

bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace base
