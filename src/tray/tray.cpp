#include "tray/tray.hpp"

namespace tray {

base::Status create(shell::App& app) {
  app.state<Tray>();
  return {};
}

void set_state(shell::App& app, TrayState state) {
  auto& t = app.state<Tray>();
  std::lock_guard lock(t.state_mu);
  t.state = state;
}

}  // namespace tray
