#pragma once
// The recording engine: what the shell and the other modules call of it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "shell/app.hpp"

namespace recorder {

// The recorder's shared state (registered first at start-up).
struct Recorder {
  std::mutex mu;
  bool capturing = false;  // a capture encoder is held
};

// The clips folder "Velmorak" in the user's Movies folder, created on demand.
base::Result<std::filesystem::path> clips_dir(shell::App& app);
// A named folder under the local data folder, created on demand.
base::Result<std::filesystem::path> local_dir(shell::App& app, const std::string& name);
// The encoder program: $VELMORAK_FFMPEG, else "ffmpeg" beside the executable, else "ffmpeg" on the search path.
std::filesystem::path ffmpeg_path();

// Whether a capture encoder runs; false before the recorder is registered.
bool is_recording(shell::App& app);
// Stops the encoder and secures an open session; runs on the exit event.
void shutdown(shell::App& app);

// Start-up work, each on a thread of its own.
void recover_sessions(shell::App& app);
void start_on_launch(shell::App& app);
void prepare_auto_clip(shell::App& app, const RecorderSettings& settings);

enum class HotkeyAction { Save, Session };
// The action of a pressed shortcut, if it is one of the two registered slots.
std::optional<HotkeyAction> hotkey_for(shell::App& app, const std::string& shortcut);
// Runs the action on a thread of its own.
void on_hotkey(shell::App& app, bool session);
// Stops the capture encoder, waiting for it up to its quit deadline (the menu's "Stop recording").
void recorder_stop(shell::App& app, Recorder& recorder);

}  // namespace recorder
