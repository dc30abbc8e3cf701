#pragma once
// The user's Trash: the freedesktop home trash ($XDG_DATA_HOME/Trash, with files/ and info/*.trashinfo).
#include <filesystem>

#include "base/result.hpp"

namespace platform {

// The home trash folder of the user.
std::filesystem::path trash_dir();

// Moves one file into the Trash with its restore information; no shell, no child process. A name already in the
// Trash gets a number ("a.mp4" → "a.2.mp4"). Fails with the system's text; the file then stays where it was.
base::Status move_to_trash(const std::filesystem::path& file);

}  // namespace platform
