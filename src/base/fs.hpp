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
Status write_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Writes `bytes` to a temporary name beside `path`, flushes it to disk and renames it over `path`, so a reader
// sees the old content or the new one, never a part.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// Reads an open descriptor to its end (the caller keeps and closes it); fails past `limit` bytes.
Result<std::string> read_all(int fd, std::size_t limit = 64u << 20);

// Reads a whole file; fails when it is larger than `limit` bytes.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit = 64u << 20);

// Creates `path` exclusively without following a link there; fails with the system's text when it exists.
Result<int> create_exclusive(const std::filesystem::path& path, mode_t mode = 0644);

// Creates a folder and its missing parents; answers the system's text on failure.
Status create_dirs(const std::filesystem::path& path);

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
