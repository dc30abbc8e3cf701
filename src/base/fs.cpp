#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace base {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may answer a static text instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
  auto st = write_all(fd, bytes);
  if (::close(fd) != 0 && st) st = fail(errno_text(errno));
  return st;
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  std::filesystem::path tmp = path;
  tmp += temp_suffix();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  auto out = read_all(fd, limit);
  ::close(fd);
  return out;
}

Result<int> create_exclusive(const std::filesystem::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_text(errno));
  return fd;
}

Status create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(ec.message() + fmt::format(" (os error {})", ec.value()));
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
