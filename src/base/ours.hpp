#pragma once
// Folders of ours and the names we made in them. A folder is used only once it shows as a real folder at its own
// name (a link there may lead anywhere, even into the user's own files), and it is worked in through its
// descriptor, so a name swapped behind our back cannot redirect what we remove. Deleting takes only names we made,
// regular files only, and never recurses: whatever else stands in a folder of ours stays as it is.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/loopback.hpp"

namespace base {

// Opens `path` as a folder only when it is a real folder at its own name: a link there gives ELOOP, anything
// else ENOTDIR. The folders above it are followed (where the user keeps the data folder is the user's choice).
OsResult<Fd> open_folder(const std::filesystem::path& path);

// Opens `name` inside the open folder `dir` as open_folder does; with `create`, a missing folder is made first
// with that mode.
OsResult<Fd> open_subfolder(int dir, const std::string& name, std::optional<mode_t> create = std::nullopt);

// Whether `name` in the open folder `dir` is a regular file (not a link, pipe, device or folder).
bool regular_at(int dir, const std::string& name);

// Removes, from the open folder `dir`, every entry whose name `ours` accepts and that is a regular file; answers
// how many entries are left (of any kind or name).
std::size_t remove_ours(int dir, const std::function<bool(std::string_view)>& ours);

// Removes the folder `name` of the open folder `dir` once its entries that `ours` names are gone: only when it is
// a real folder and nothing else is left in it. Answers whether it is gone (or was never there).
bool remove_folder_of_ours(int dir, const std::string& name, const std::function<bool(std::string_view)>& ours);

// Moves whatever stands at `name` in the open folder `dir` to a fresh name beside it ("<name>.left-1", "-2", ...),
// never replacing anything and never deleting: answers the name it now has.
Result<std::string> set_aside(int dir, const std::string& name);

// Copies `in` from its current offset to its end into `out`, in the kernel where the file systems allow it.
Status copy_all(int in, int out);

}  // namespace base
