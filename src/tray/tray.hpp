#pragma once
// The menu-bar icon and its menu.
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace tray {

enum class TrayState { Idle, Recording, Error };

struct Tray {
  std::mutex state_mu;
  std::optional<TrayState> state;
};

// Creates the menu-bar icon with its menu.
base::Status create(shell::App& app);
// Shows the recorder's state on the icon; the same state again changes nothing.
void set_state(shell::App& app, TrayState state);

}  // namespace tray
