#include "recorder_settings/recorder_settings.hpp"

namespace recorder_settings {

RecorderSettings current(shell::App& app) {
  auto& store = app.state<SettingsStore>();
  std::lock_guard lock(store.mu);
  if (!store.cached) store.cached = RecorderSettings{};
  return *store.cached;
}

}  // namespace recorder_settings
