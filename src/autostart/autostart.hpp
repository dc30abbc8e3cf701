#pragma once
// Launch at login.
#include "shell/app.hpp"

namespace autostart {

// True when some argument of the command line, the program name included, is exactly "--minimized".
bool started_minimized(const shell::App& app);

}  // namespace autostart
