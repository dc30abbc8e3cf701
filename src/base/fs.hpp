#pragma once
// File helpers: every descriptor close-on-exec; the files the product keeps are replaced atomically.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

// Creates or truncates `path` and writes `bytes` (no temporary name: for answer files handed to another program).
// Opened as `open_regular` does: a link, pipe or device at the name is refused, never written through.
Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Writes `bytes` to a temporary name beside `path`, flushes it to disk and renames it over `path`, so a reader
// sees the old content or the new one, never a part. The temporary name is a fresh one, or `temp` where a file
// format fixes it: that one is created or truncated, never through a link.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644,
                    const std::filesystem::path& temp = {});

// Reads an open descriptor to its end (the caller keeps and closes it); fails past `limit` bytes.
Result<std::string> read_all(int fd, std::size_t limit = 64u << 20);

// Reads a whole file of ours (opened as `open_regular` does); fails when it is larger than `limit` bytes.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = 64u << 20);

// A failed system call: its error number, for a caller that tells one case from another ("already exists"), and
// its text, which is what crosses the command boundary.
struct OsError {
  int number = 0;
  std::string text;
};
template <class T>
using OsResult = stdx::expected<T, OsError>;

// The error of errno value `number`, with errno_text's text.
OsError os_error(int number);
// Passes an OsError on as the core's error text, so VEL_TRY takes an OsResult like any other.
inline stdx::unexpected<std::string> fail(OsError error) { return fail(std::move(error.text)); }

// Creates `path` exclusively without following a link there; fails with EEXIST when anything is at the name.
OsResult<int> create_exclusive(const std::filesystem::path& path, mode_t mode = 0644);

// Opens a file of ours without trusting what is at its name: never through a symbolic link (O_NOFOLLOW), never
// waiting on a pipe or device (O_NONBLOCK), close-on-exec, and only when fstat shows a regular file; anything
// else is refused with "not a regular file" (EINVAL; a link gives ELOOP). O_TRUNC is applied only once the file
// is known to be regular, and the descriptor is handed back blocking.
OsResult<int> open_regular(const std::filesystem::path& path, int flags, mode_t mode = 0644);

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
