/*
 * Wraps POSIX file calls so that the product's files are opened, created, replaced and removed
 * without acting through links, pipes or devices found at their names. The path-taking functions
 * pass AT_FDCWD to shared *_at helpers, and Dir runs the same helpers relative to its own
 * descriptor once each name is checked to be a single entry. Failures travel as OsError, which
 * holds a number and a text, or as the text alone through Status and Result. Both write_atomic
 * functions follow the same steps: make a temporary file, write it, fsync it, then rename it.
 * ChildOutput pairs mkdtemp with remove_folder on destruction.
 */
#include "base/fs.hpp"

#include <dirent.h>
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

#include "base/ours.hpp"

namespace base {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may answer a static text instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  // The text reads e.g. "No such file or directory (os error 2)", so the number stays visible to
  // whoever reads it.
  return fmt::format("{} (os error {})", text, err);
}

OsError os_error(int number) { return OsError{number, errno_text(number)}; }

OsError not_regular() { return OsError{EINVAL, "not a regular file", Cause::NotRegular}; }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    // release hands the descriptor over and sets the source to -1, so only this object closes it.
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  // fd_ becomes -1, so a second reset or the destructor closes nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // EINTR retries the same span; any other error stops with the system's text.
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    // A partial write moves on: of 10 bytes with 4 written, 6 remain to send from p + 4.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  // The process id and a counter that rises with each call keep the suffixes of concurrent
  // processes and of successive calls apart, e.g. ".4211.0.tmp" and then ".4211.1.tmp".
  return fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
}

}  // namespace

Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  VEL_TRY(int fd, open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  auto st = write_all(fd, bytes);
  // A failing close is reported only when the write succeeded, so the first error is the one
  // returned.
  if (::close(fd) != 0 && st) st = fail(errno_text(errno));
  return st;
}

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                    const std::filesystem::path& temp) {
  std::filesystem::path tmp = temp;
  // Without a fixed temporary name, the suffix goes onto the full target name, e.g. "cfg.json"
  // becomes "cfg.json.4211.0.tmp" in the same folder, so the rename stays on one file system.
  if (tmp.empty()) {
    tmp = path;
    tmp += temp_suffix();
  }
  // The caller's folder as its path leads there; only the last name is looked at.
  auto dir = Dir::open(tmp.has_parent_path() ? tmp.parent_path() : std::filesystem::path("."), Follow::Yes);
  if (!dir) return fail(dir.error());
  const std::string name = tmp.filename().native();
  // A name the format fixes may hold anything, a hard link to a file of the user's among them: whatever is there
  // is set aside and the temporary file made afresh, so nothing found at the name is ever truncated or rewritten.
  VEL_TRY(int fd, create_fresh(*dir, name, "files", mode));
  auto st = write_all(fd, bytes);
  // fchmod sets the mode exactly, since the mode given at creation is narrowed by the process
  // umask.
  if (st && ::fchmod(fd, mode) != 0) st = fail(errno_text(errno));
  // fsync before the rename puts the data on disk before the target name can lead to it.
  if (st && ::fsync(fd) != 0) st = fail(errno_text(errno));
  if (::close(fd) != 0 && st) st = fail(errno_text(errno));
  // The rename swaps the target in one step, and it runs only when every earlier step succeeded.
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = fail(errno_text(errno));
  // On any failure the temporary entry is removed through dir's descriptor, and the target keeps
  // its old content.
  if (!st) ::unlinkat(dir->fd(), name.c_str(), 0);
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
    // A read of 0 bytes marks the end; an empty file gives an empty string.
    if (n == 0) return out;
    // The limit is checked before appending, so a read that would pass `limit` by even one byte
    // fails and nothing beyond it is kept.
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

namespace {

OsResult<int> create_exclusive_at(int dirfd, const char* name, mode_t mode) {
  // O_EXCL with O_CREAT fails with EEXIST on any entry, a dangling link among them, and O_NOFOLLOW
  // keeps the last name from being resolved.
  int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return stdx::unexpected(os_error(errno));
  return fd;
}

OsResult<int> replace_exclusive_at(int dirfd, const char* name, mode_t mode) {
  // A missing name is no obstacle, and a folder at the name makes unlinkat fail. If something
  // reappears before the create, O_EXCL fails with EEXIST instead of opening it.
  if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return stdx::unexpected(os_error(errno));
  return create_exclusive_at(dirfd, name, mode);
}

OsResult<int> open_regular_at(int dirfd, const char* name, int flags, mode_t mode, Follow follow) {
  // Closes whatever was opened before passing the error on, so a refused descriptor is not left
  // open.
  auto refuse = [](int fd, OsError error) -> OsResult<int> {
    if (fd >= 0) ::close(fd);
    return stdx::unexpected(std::move(error));
  };
  const bool truncate = (flags & O_TRUNC) != 0;
  const int nofollow = follow == Follow::No ? O_NOFOLLOW : 0;
  // Opening with O_TRUNC here would cut whatever the name leads to before fstat could refuse it.
  int fd = ::openat(dirfd, name, (flags & ~O_TRUNC) | nofollow | O_NONBLOCK | O_CLOEXEC, mode);
  // os_error(errno) is evaluated as an argument before refuse closes fd, so the close cannot
  // change the reported number.
  if (fd < 0) return refuse(fd, os_error(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(fd, os_error(errno));
  if (!S_ISREG(st.st_mode)) return refuse(fd, not_regular());
  int fl = ::fcntl(fd, F_GETFL);
  // Clearing O_NONBLOCK hands back an ordinary blocking descriptor; errno then holds the code of
  // whichever fcntl or ftruncate failed.
  if ((fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) || (truncate && ::ftruncate(fd, 0) != 0))
    return refuse(fd, os_error(errno));
  return fd;
}

bool is_regular_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// A single entry of a folder: anything else would lead out of it.
bool plain_name(std::string_view name) {
  // An embedded NUL would cut the name short once passed on as a C string, so it is refused as
  // well.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

stdx::unexpected<OsError> bad_name() { return stdx::unexpected(os_error(EINVAL)); }

OsResult<Fd> open_dir_at(int dirfd, const char* name, Follow follow) {
  const int nofollow = follow == Follow::No ? O_NOFOLLOW : 0;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC);
  if (fd < 0) return stdx::unexpected(os_error(errno));
  return Fd(fd);
}

OsResult<std::vector<std::string>> names_at(int dirfd) {
  // fdopendir takes the descriptor over: it gets a copy, so the folder stays open for its owner.
  int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return stdx::unexpected(os_error(errno));
  // From here fdopendir owns `copy`, and closedir below closes it; it is closed by hand only when
  // fdopendir failed. Because the copy shares the folder's read offset, it is rewound before
  // reading.
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int err = errno;
    ::close(copy);
    return stdx::unexpected(os_error(err));
  }
  ::rewinddir(d);
  std::vector<std::string> out;
  for (;;) {
    // errno is cleared before each readdir because a null result means either the end or an error,
    // and only a set errno tells them apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.emplace_back(n);
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return stdx::unexpected(os_error(err));
  return out;
}

OsResult<void> empty_and_remove(int parent, const char* name, const std::function<bool(std::string_view)>& ours,
                                int depth) {
  auto folder = open_dir_at(parent, name, Follow::No);
  if (!folder) {
    // A missing folder counts as already removed.
    if (folder.error().number == ENOENT) return {};
    return stdx::unexpected(folder.error());
  }
  auto entries = names_at(folder->get());
  if (!entries) return stdx::unexpected(entries.error());
  for (const auto& entry : *entries) {
    // The filter applies to sub-folders as well as files, so a folder it does not accept is never
    // entered.
    if (ours && !ours(entry)) continue;
    struct stat st {};
    // An entry that cannot be examined is skipped; if it is still there, the final removal reports
    // ENOTEMPTY.
    if (::fstatat(folder->get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Unlink results are not checked: a file that stays shows up as ENOTEMPTY below. Recursion
    // stops below 16 levels, and deeper folders stay along with their parents.
    if (S_ISREG(st.st_mode)) {
      ::unlinkat(folder->get(), entry.c_str(), 0);
    } else if (S_ISDIR(st.st_mode) && depth < 16) {
      (void)empty_and_remove(folder->get(), entry.c_str(), ours, depth + 1);
    }
  }
  // ENOENT means the folder has already gone, which counts as success; anything left inside gives
  // ENOTEMPTY.
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return stdx::unexpected(os_error(errno));
  return {};
}

}  // namespace

OsResult<int> create_exclusive(const std::filesystem::path& path, mode_t mode) {
  return create_exclusive_at(AT_FDCWD, path.c_str(), mode);
}

OsResult<int> replace_exclusive(const std::filesystem::path& path, mode_t mode) {
  return replace_exclusive_at(AT_FDCWD, path.c_str(), mode);
}

OsResult<int> open_regular(const std::filesystem::path& path, int flags, mode_t mode, Follow follow) {
  return open_regular_at(AT_FDCWD, path.c_str(), flags, mode, follow);
}

bool is_regular(const std::filesystem::path& path) { return is_regular_at(AT_FDCWD, path.c_str()); }

// --- Dir ---

OsResult<Dir> Dir::open(const std::filesystem::path& path, Follow follow) {
  auto fd = open_dir_at(AT_FDCWD, path.c_str(), follow);
  if (!fd) return stdx::unexpected(fd.error());
  return Dir(std::move(*fd), path);
}

OsResult<Dir> Dir::make(const std::filesystem::path& path, mode_t mode, Follow follow) {
  auto opened = open(path, follow);
  // Any failure other than a missing folder, such as ENOTDIR or ELOOP, is returned without
  // creating anything.
  if (opened || opened.error().number != ENOENT) return opened;
  std::filesystem::path made;
  // Each prefix is made in turn, e.g. "/home/u/x" tries "/", "/home", "/home/u" and "/home/u/x".
  // EEXIST on those that already exist is accepted.
  for (const auto& part : path) {
    made /= part;
    if (::mkdir(made.c_str(), mode) != 0 && errno != EEXIST) return stdx::unexpected(os_error(errno));
  }
  // Whatever stood at the last name or was planted there meanwhile: only a real folder is opened.
  return open(path, follow);
}

OsResult<Dir> Dir::sub(std::string_view name) const {
  if (!plain_name(name)) return bad_name();
  const std::string n(name);
  // Follow::No with plain_name keeps the new folder a direct entry of this one; path_ / n only
  // names it for messages.
  auto fd = open_dir_at(fd_.get(), n.c_str(), Follow::No);
  if (!fd) return stdx::unexpected(fd.error());
  return Dir(std::move(*fd), path_ / n);
}

OsResult<Dir> Dir::make_sub(std::string_view name, mode_t mode) const {
  if (!plain_name(name)) return bad_name();
  const std::string n(name);
  // EEXIST is accepted so an existing folder is reused; sub then refuses a file or link standing
  // at the name.
  if (::mkdirat(fd_.get(), n.c_str(), mode) != 0 && errno != EEXIST) return stdx::unexpected(os_error(errno));
  return sub(name);
}

OsResult<int> Dir::open_regular(std::string_view name, int flags, mode_t mode) const {
  if (!plain_name(name)) return bad_name();
  // The std::string copy gives the view the terminating NUL the system call needs.
  return open_regular_at(fd_.get(), std::string(name).c_str(), flags, mode, Follow::No);
}

OsResult<int> Dir::create_exclusive(std::string_view name, mode_t mode) const {
  if (!plain_name(name)) return bad_name();
  return create_exclusive_at(fd_.get(), std::string(name).c_str(), mode);
}

OsResult<int> Dir::replace_exclusive(std::string_view name, mode_t mode) const {
  if (!plain_name(name)) return bad_name();
  return replace_exclusive_at(fd_.get(), std::string(name).c_str(), mode);
}

bool Dir::is_regular(std::string_view name) const {
  return plain_name(name) && is_regular_at(fd_.get(), std::string(name).c_str());
}

std::optional<struct stat> Dir::entry(std::string_view name) const {
  struct stat st {};
  // A bad name answers none, the same as a missing entry.
  if (!plain_name(name) || ::fstatat(fd_.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  return st;
}

OsResult<std::vector<std::string>> Dir::names() const { return names_at(fd_.get()); }

OsResult<void> Dir::remove_file(std::string_view name) const {
  if (!plain_name(name)) return bad_name();
  const std::string n(name);
  struct stat st {};
  // fstatat without following sees a link itself, so the regular-file check below refuses it; a
  // missing entry is no failure.
  if (::fstatat(fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return stdx::unexpected(os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return stdx::unexpected(not_regular());
  // ENOENT here means the file went away between the check and the unlink.
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0 && errno != ENOENT) return stdx::unexpected(os_error(errno));
  return {};
}

OsResult<void> Dir::unlink(std::string_view name) const {
  if (!plain_name(name)) return bad_name();
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT)
    return stdx::unexpected(os_error(errno));
  return {};
}

OsResult<void> Dir::remove_folder(std::string_view name, const std::function<bool(std::string_view)>& ours) const {
  if (!plain_name(name)) return bad_name();
  return empty_and_remove(fd_.get(), std::string(name).c_str(), ours, 0);
}

OsResult<void> Dir::rename(std::string_view from, std::string_view to) const {
  if (!plain_name(from) || !plain_name(to)) return bad_name();
  if (::renameat(fd_.get(), std::string(from).c_str(), fd_.get(), std::string(to).c_str()) != 0)
    return stdx::unexpected(os_error(errno));
  return {};
}

OsResult<void> Dir::rename_no_replace(std::string_view from, std::string_view to) const {
  if (!plain_name(from) || !plain_name(to)) return bad_name();
  const std::string f(from), t(to);
  // RENAME_NOREPLACE fails with EEXIST when anything is at `to`. EINVAL or ENOSYS mean the flag is
  // unsupported, and only those fall through to the link.
  if (::renameat2(fd_.get(), f.c_str(), fd_.get(), t.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return stdx::unexpected(os_error(errno));
  // A file system without the flag: a hard link fails on an existing name just the same.
  if (::linkat(fd_.get(), f.c_str(), fd_.get(), t.c_str(), 0) != 0) return stdx::unexpected(os_error(errno));
  ::unlinkat(fd_.get(), f.c_str(), 0);
  return {};
}

Status Dir::write_atomic(std::string_view name, std::string_view bytes, mode_t mode) const {
  if (!plain_name(name)) return fail(os_error(EINVAL));
  std::string tmp(name);
  // e.g. "state.json" is written as "state.json.4211.3.tmp" in this folder and then renamed over
  // "state.json".
  tmp += temp_suffix();
  VEL_TRY(int fd, create_fresh(*this, tmp, "files", mode));
  auto st = write_all(fd, bytes);
  if (st && ::fchmod(fd, mode) != 0) st = fail(errno_text(errno));
  if (st && ::fsync(fd) != 0) st = fail(errno_text(errno));
  if (::close(fd) != 0 && st) st = fail(errno_text(errno));
  if (st) {
    // The rename goes through this folder's descriptor, so both names stay in the folder that was
    // opened, whatever its path leads to now.
    if (auto moved = rename(tmp, name); !moved) st = fail(moved.error());
  }
  // On failure the temporary is removed, and the target keeps its old content.
  if (!st) ::unlinkat(fd_.get(), tmp.c_str(), 0);
  return st;
}

Result<std::string> Dir::read_file(std::string_view name, std::size_t limit) const {
  VEL_TRY(int fd, open_regular(name, O_RDONLY));
  auto out = read_all(fd, limit);
  ::close(fd);
  return out;
}

Result<ChildOutput> ChildOutput::make(const std::filesystem::path& folder, const std::filesystem::path& name) {
  std::string leaf(kChildOutputPrefix);
  // mkdtemp needs the template to end in exactly six X's.
  leaf.append("XXXXXX");
  std::string pattern = (folder / leaf).native();
  // mkdtemp replaces the X's in the buffer itself and creates the folder with mode 0700, so
  // `pattern` becomes its name.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(errno_text(errno));
  std::filesystem::path dir = pattern;
  // `name` is only joined onto the folder; nothing is created there until the child writes it.
  return ChildOutput(dir, dir / name);
}

// Exchanging with empty paths leaves the moved-from value empty, so its destructor removes
// nothing.
ChildOutput::ChildOutput(ChildOutput&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), file_(std::exchange(other.file_, {})) {}

ChildOutput::~ChildOutput() {
  if (folder_.empty()) return;
  // The folder is private (0700, made here): whatever regular file is in it is the child's; a link stays a link.
  if (auto parent = Dir::open(folder_.parent_path(), Follow::Yes))
    (void)parent->remove_folder(folder_.filename().native());
}

std::optional<off_t> ChildOutput::size() const {
  struct stat st {};
  // lstat does not follow a link the child left at the name, so a link answers none, as a missing
  // file does.
  if (::lstat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st.st_size;
}

Status ChildOutput::place(const std::filesystem::path& target) const {
  // The check comes first so that a link or folder left at the name is never moved to the target.
  if (!size()) return fail("not a regular file");
  return rename_no_replace(file_, target);
}

Status create_dirs(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The message keeps errno_text's shape, e.g. "Permission denied (os error 13)".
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
  // The error code's value is passed to errno_text as an errno number.
  if (ec) return fail(errno_text(ec.value()));
  return c;
}

bool within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  // Walks folder's components in step with path's. For "/a/b/c" within "/a/b", "/", "a" and "b"
  // match, so it answers true; "/a/bc" fails at "bc" against "b".
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  // On Linux /proc/self/exe is a link to the running program's file; when it cannot be read the
  // answer is none.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace base
