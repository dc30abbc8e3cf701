#pragma once
// Launch at login. The login item starts the application with "--minimized", which keeps the window hidden.
#include <memory>

#include "base/result.hpp"
#include "platform/login_item.hpp"
#include "shell/app.hpp"

namespace autostart {

// Registers the application's login-item service (at start-up, before any command runs).
void install(const shell::App& app, std::shared_ptr<platform::LoginItem> launcher);

// Switches the login item on or off and answers whether it is on afterwards.
base::Result<bool> autostart_set(shell::App& app, bool enabled);
base::Result<bool> autostart_enabled(shell::App& app);

// True when some argument of the command line, the program name included, is exactly "--minimized".
bool started_minimized(const shell::App& app);

}  // namespace autostart
