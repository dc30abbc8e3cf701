#pragma once
// The composition root's wiring: where a module needs a call of one that sits above it, the call is handed in here,
// once, before anything runs, so no two modules include each other.
#include <cstdint>

#include "gsi/env.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "tray/tray.hpp"

namespace lib {

// A game's production environment with the recorder's save, the settings' switches, the recording check and the
// ace cue attached.
gsi::Env game_env(const char* area, std::uint16_t port);

// The recorder calls the settings store makes after a save.
recorder_settings::RecorderLinks settings_links();

// The menu's save, stop and quit (open transfers are cancelled first on quit).
tray::MenuActions tray_actions();

// Whether the running recording captures a webcam.
bool recording_webcam(shell::App& app);

}  // namespace lib
