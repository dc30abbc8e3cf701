#pragma once
// Showing files and folders in the desktop's file manager. Argument vectors only; every child is reaped.
#include <filesystem>

#include "base/result.hpp"

namespace platform {

// Shows a file selected in its folder: the file manager's ShowItems over D-Bus, else the folder opened with
// xdg-open. Fails with the system's text when no opener can be started. Does not wait for the opener to end.
base::Status reveal_file(const std::filesystem::path& file);

// Opens a folder with xdg-open. Fails with the system's text when it cannot be started; does not wait for it.
base::Status open_folder(const std::filesystem::path& folder);

// A file URI for a path: "file://" and the path with every byte outside the unreserved set and "/" escaped.
std::string file_uri(const std::filesystem::path& path);

}  // namespace platform
