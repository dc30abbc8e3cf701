#pragma once
// Where the application's folders are on this platform: the XDG base folders with the bundle identifier, and the
// XDG videos folder as the Movies folder.
#include "base/identity.hpp"
#include "shell/folders.hpp"

namespace platform {

inline constexpr const char* kIdentifier = base::kAppIdentifier;

shell::Folders resolve_folders();

}  // namespace platform
