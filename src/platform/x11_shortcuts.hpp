#pragma once
// Global shortcuts on an X11 desktop: key grabs on the root window of $DISPLAY.
#include <memory>

#include "shell/global_shortcuts.hpp"

namespace platform {

// The grabbing service with its event thread, or none when no display can be opened.
std::shared_ptr<shell::GlobalShortcuts> x11_shortcuts(shell::GlobalShortcuts::Handler handler);

// The X keysym of a key name of the shortcut parser ("S", "F8", "Digit1", "Space"), or 0.
unsigned long keysym_of(const std::string& key);

}  // namespace platform
