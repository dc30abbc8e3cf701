#pragma once
// File helpers: every descriptor close-on-exec; the files the product keeps are replaced atomically.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace base {

// A descriptor closed exactly once, by its last owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes; the system's text on failure.
Status write_all(int fd, std::string_view bytes);

// Creates or truncates `path` and writes `bytes` (no temporary name: for answer files handed to another program).
// Opened as `open_regular` does: a link, pipe or device at the name is refused, never written through.
Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Writes `bytes` to a temporary name beside `path`, flushes it to disk and renames it over `path`, so a reader
// sees the old content or the new one, never a part. The temporary name is a fresh one, or `temp` where a file
// format fixes it. Either is created exclusively (create_fresh): whatever stands there is set aside, never
// truncated or written through.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                    const std::filesystem::path& temp = {});

// Reads an open descriptor to its end (the caller keeps and closes it); fails past `limit` bytes.
Result<std::string> read_all(int fd, std::size_t limit = 64u << 20);

// Reads a whole file of ours (opened as `open_regular` does); fails when it is larger than `limit` bytes.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = 64u << 20);

// Why a name was refused besides a failed system call: something other than a regular file stands there.
enum class Cause { System, NotRegular };

// A failed system call: its error number, for a caller that tells one case from another ("already exists"), and
// its text, which is what crosses the command boundary. A refusal of what stands at the name says so in `cause`
// (its number stays EINVAL for callers that only pass the text on).
struct OsError {
  int number = 0;
  std::string text;
  Cause cause = Cause::System;

  // Something not of ours at the name: a pipe, device or folder where a file was expected (a folder opened for
  // writing fails with EISDIR before it can be looked at), or a link there where links are not followed.
  bool foreign() const { return cause == Cause::NotRegular || number == ELOOP || number == EISDIR; }
};

// The refusal of what stands at a name that is not a regular file.
OsError not_regular();
template <class T>
using OsResult = stdx::expected<T, OsError>;

// The error of errno value `number`, with errno_text's text.
OsError os_error(int number);
// Passes an OsError on as the core's error text, so VEL_TRY takes an OsResult like any other.
inline stdx::unexpected<std::string> fail(OsError error) { return fail(std::move(error.text)); }

// Creates `path` exclusively without following a link there; fails with EEXIST when anything is at the name.
OsResult<int> create_exclusive(const std::filesystem::path& path, mode_t mode = 0644);

// Removes whatever is at `path` (file, link, pipe; a folder stays and fails), then creates it as create_exclusive
// does: a fresh file of ours, never one written through something planted at the name.
OsResult<int> replace_exclusive(const std::filesystem::path& path, mode_t mode = 0644);

// Whether links at the last name are followed: a file the user names (a download, a clip to upload) may be one;
// a file of ours never is.
enum class Follow { No, Yes };

// Opens a file of ours without trusting what is at its name: never through a symbolic link (O_NOFOLLOW, unless
// `follow` says so), never waiting on a pipe or device (O_NONBLOCK), close-on-exec, and only when fstat shows a
// regular file; anything else is refused with not_regular() (a link gives ELOOP). O_TRUNC is applied only once
// the file is known to be regular, and the descriptor is handed back blocking.
OsResult<int> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0644,
                           Follow follow = Follow::No);

// Whether a regular file stands at `path` itself (lstat: a link to one is not).
bool is_regular(const std::filesystem::path& path);

// A folder of ours, open: opened with O_DIRECTORY|O_NOFOLLOW, so a link, file or pipe at its name is refused
// (ENOTDIR) and it stays the same folder however its path changes afterwards. Names given to the
// members are single entries of the folder (no '/', not "." or ".."), worked on relative to its descriptor.
class Dir {
 public:
  // Opens the folder at `path`; `follow` lets a link at its last name lead on (a folder the user may point
  // elsewhere). Missing parents are not made.
  static OsResult<Dir> open(const std::filesystem::path& path, Follow follow = Follow::No);
  // Creates the folder and its missing parents when missing (`mode` for those made), then opens it as `open`.
  static OsResult<Dir> make(const std::filesystem::path& path, mode_t mode = 0755, Follow follow = Follow::No);

  Dir(Dir&&) noexcept = default;
  Dir& operator=(Dir&&) noexcept = default;

  int fd() const { return fd_.get(); }
  // The path it was opened at, for messages and for a child given a file in it.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // The sub-folder `name`, as `open` (never through a link); `make` creates it first when missing.
  OsResult<Dir> sub(std::string_view name) const;
  OsResult<Dir> make_sub(std::string_view name, mode_t mode = 0755) const;

  // open_regular, create_exclusive, replace_exclusive and is_regular relative to this folder.
  OsResult<int> open_regular(std::string_view name, int flags, mode_t mode = 0644) const;
  OsResult<int> create_exclusive(std::string_view name, mode_t mode = 0644) const;
  OsResult<int> replace_exclusive(std::string_view name, mode_t mode = 0644) const;
  bool is_regular(std::string_view name) const;
  // lstat of an entry; none when nothing is there.
  std::optional<struct stat> entry(std::string_view name) const;

  // The names of the entries, unsorted (no "." or ".."); fails when the folder cannot be read.
  OsResult<std::vector<std::string>> names() const;

  // Removes `name` only when it is a regular file (a link, pipe or folder there stays, with not_regular());
  // nothing there is no failure.
  OsResult<void> remove_file(std::string_view name) const;
  // Removes whatever non-folder entry is at `name` (a link itself, never what it points to); nothing there is
  // no failure.
  OsResult<void> unlink(std::string_view name) const;

  // Removes the sub-folder `name` with only what we made in it: its regular files whose names `ours` accepts
  // (every regular file when none is given), its sub-folders `ours` accepts, emptied the same way, then the
  // folder itself. A link, pipe or unaccepted entry stays, and so the folder (ENOTEMPTY); a link at `name`
  // itself is never followed (ENOTDIR); nothing there is no failure.
  OsResult<void> remove_folder(std::string_view name,
                               const std::function<bool(std::string_view)>& ours = {}) const;

  // Renames `from` to `to` within this folder; `to` is replaced (a file or link, never followed).
  OsResult<void> rename(std::string_view from, std::string_view to) const;
  // Renames `from` to `to` within this folder only when nothing is at `to` (EEXIST).
  OsResult<void> rename_no_replace(std::string_view from, std::string_view to) const;

  // write_atomic in this folder: a fresh temporary name beside `name` (made as create_fresh does), flushed,
  // renamed over it.
  Status write_atomic(std::string_view name, std::string_view bytes, mode_t mode = 0644) const;
  // read_file in this folder.
  Result<std::string> read_file(std::string_view name, std::size_t limit = 64u << 20) const;

 private:
  Dir(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::filesystem::path path_;
};

// A fresh private folder (mkdtemp, 0700) inside `folder`, in which a child process writes one output file: no
// link or pipe can be waiting at that name, so what the child writes never lands outside the folder. `place`
// moves the finished file to its final name with a rename that never replaces anything there. The private
// folder, with whatever is still in it, is removed when the value goes away.
class ChildOutput {
 public:
  static Result<ChildOutput> make(const std::filesystem::path& folder, const std::filesystem::path& name);

  ChildOutput(ChildOutput&& other) noexcept;
  ChildOutput& operator=(ChildOutput&&) = delete;
  ChildOutput(const ChildOutput&) = delete;
  ChildOutput& operator=(const ChildOutput&) = delete;
  ~ChildOutput();

  // The file the child is to write.
  const std::filesystem::path& path() const { return file_; }
  // The private folder (named with kChildOutputPrefix).
  const std::filesystem::path& folder() const { return folder_; }
  // The finished file as a regular file (not a link, pipe or folder); none when the child left nothing usable.
  std::optional<off_t> size() const;
  // Moves the file to `target`; fails with the system's text ("File exists" when anything is there).
  Status place(const std::filesystem::path& target) const;

 private:
  ChildOutput(std::filesystem::path folder, std::filesystem::path file)
      : folder_(std::move(folder)), file_(std::move(file)) {}
  std::filesystem::path folder_;
  std::filesystem::path file_;
};

// How the private folders of ChildOutput begin, so a sweep can tell a leftover one from anything else.
inline constexpr std::string_view kChildOutputPrefix = ".velmorak-out-";

// Creates a folder and its missing parents; answers the system's text on failure.
Status create_dirs(const std::filesystem::path& path);

// Renames `from` to `to` only when nothing is at `to`; an existing file there is never replaced ("File exists").
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The canonical form of a path (links resolved, which must exist); the system's text on failure.
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

// Whether `path` is `folder` or lies below it, compared by whole components ("/a/bc" is not inside "/a/b"). Give
// both canonical, so ".." and links cannot lead out.
bool within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The running program's own file; none when the system cannot say.
std::optional<std::filesystem::path> executable_path();

// The text of errno.
std::string errno_text(int err);

}  // namespace base
