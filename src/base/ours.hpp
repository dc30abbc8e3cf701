#pragma once
// What the program does with names of its own that hold something else, and copying a file of ours.
#include <string>
#include <string_view>

#include "base/fs.hpp"

namespace base {

// Moves whatever stands at `name` in `dir` to a fresh name beside it ("<name>.left-1", "-2", ...), never
// replacing anything and never deleting: answers the name it now has. For a name of ours that something else
// holds (a link, a pipe, a file or folder of the user's): the name is freed and nothing of anyone's is lost.
Result<std::string> set_aside(const Dir& dir, const std::string& name);

// Creates `name` in `dir` as a file of ours, exclusively (O_EXCL, never through a link): whatever already stands
// at the name (a file of the user's, a hard or symbolic link, a pipe, a folder) is set aside as set_aside does, with
// a diagnostic line beginning with `area`, and the name made afresh. Nothing found there is truncated, written
// through, waited on or deleted.
OsResult<int> create_fresh(const Dir& dir, const std::string& name, std::string_view area, mode_t mode = 0644);

// Copies `in` from its current offset to its end into `out`, in the kernel where the file systems allow it.
Status copy_all(int in, int out);

}  // namespace base
