#pragma once
// The persisted recorder settings.
#include <mutex>
#include <optional>

#include "shell/app.hpp"

namespace recorder_settings {

struct RecorderSettings {
  bool start_on_launch = false;
};

struct SettingsStore {
  std::mutex mu;
  std::optional<RecorderSettings> cached;
};

// The current settings: the cached copy, else the settings file, else the defaults.
RecorderSettings current(shell::App& app);

}  // namespace recorder_settings

using recorder_settings::RecorderSettings;
