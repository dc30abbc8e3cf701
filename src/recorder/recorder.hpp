#pragma once
// The recording engine: what the shell and the other modules call of it. Its state and the steps of capture,
// supervision, saving and sessions are in recorder/internal.hpp, for the module itself and its tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "gsi/auto_clip.hpp"
#include "recorder/clip.hpp"
#include "shell/app.hpp"
#include "shell/shortcut.hpp"

namespace recorder_settings {
struct RecorderSettings;
enum class Quality : std::uint8_t;
}

namespace recorder {

using Clock = std::chrono::steady_clock;
using WallTime = std::chrono::system_clock::time_point;

struct Shared;
struct Timings;

// The registered hotkeys: save slot, then session slot.
struct HotkeySlots {
  std::optional<shell::Shortcut> save;
  std::optional<shell::Shortcut> session;
};

// What the recorder asks of the game integrations: handed in at start-up, so neither includes the other (unset: no
// game, no events file).
struct GameLinks {
  // Writes the events file of a finished clip covering [start, end] from the first game whose events fall in it.
  std::function<void(shell::App&, const std::filesystem::path& video, WallTime start, WallTime end)> write_events;
  // Prepares the games whose automatic clips the settings turn on.
  std::function<void(shell::App&, const recorder_settings::RecorderSettings&)> prepare;
};

// The recorder's shared state object (registered first at start-up).
struct Recorder {
  Recorder();
  explicit Recorder(Timings timings);
  GameLinks games;  // fixed at registration; read without a lock
  std::shared_ptr<Shared> inner;
  std::mutex hotkeys_mu;  // guards `hotkeys`
  HotkeySlots hotkeys;
};

// What the interface is told about the recorder.
struct Status {
  bool supported = true;
  std::string state;  // "recording", "error" or "off"
  std::optional<std::string> encoder;
  std::uint64_t buffered_seconds = 0;
  std::uint64_t clip_seconds = 0;
  bool saving = false;
  std::optional<std::string> error;
  bool low_disk = false;
  std::optional<std::uint64_t> free_bytes;
  bool hotkey_unavailable = false;
  bool session_hotkey_unavailable = false;
  std::vector<std::string> audio;
  std::optional<std::uint64_t> session_seconds;
  bool session_saving = false;
  bool webcam = false;
  bool nvidia_driver_old = false;
};
nlohmann::ordered_json to_json(const Status& s);

// --- folders ---

// The clips folder "Velmorak" in the user's Movies folder, created on demand.
base::Result<std::filesystem::path> clips_dir(shell::App& app);
// A named folder under the local data folder, created on demand.
base::Result<std::filesystem::path> local_dir(shell::App& app, const std::string& name);
// The encoder program: $VELMORAK_FFMPEG, else "ffmpeg" beside the executable, else "ffmpeg" on the search path.
std::filesystem::path ffmpeg_path();
// The working H.264 encoder: the hardware candidate when its probe passes, else "libx264"; "ffmpegMissing" when
// the program does not run. Blocks on child processes.
base::Result<std::string> pick_encoder(const std::filesystem::path& ffmpeg);
// The encoder's own output arguments for a quality and a rate in kbit/s.
std::vector<std::string> encoder_args(const std::string& encoder, recorder_settings::Quality quality,
                                      std::uint32_t kbps);

// --- starting, stopping, saving ---

// Starts a recording (or answers the status of the running one). Blocking; never on the main thread.
base::Result<Status> start(shell::App& app, const std::shared_ptr<Shared>& shared);
// A manual save (no request) or an automatic one; "notRecording", "busy", "noFootage", "saveFailed".
base::Result<ClipFile> save_clip(shell::App& app, const std::shared_ptr<Shared>& shared,
                                 std::optional<gsi::AutoClipRequest> request);
// An automatic save, retried once a second while another save runs (at most 15 attempts).
base::Result<ClipFile> save_auto(shell::App& app, const gsi::AutoClipRequest& request,
                                 std::chrono::milliseconds retry_pause = std::chrono::milliseconds(1000));

// Opens a session, or closes the open one (its join runs on a thread of its own); answers the status.
base::Result<Status> toggle_session(shell::App& app, const std::shared_ptr<Shared>& shared);

// --- status and life cycle ---

Status recorder_stop(shell::App& app, const std::shared_ptr<Shared>& shared);
Status recorder_status(Recorder& recorder);
// Whether a capture encoder runs; false before the recorder is registered.
bool is_recording(shell::App& app);
// Whether the running capture includes a webcam; never on this platform.
bool is_recording_webcam(shell::App& app);
// Stops the encoder, secures an open session and waits for the supervision to end; runs on the exit event.
void shutdown(shell::App& app);

// --- hotkeys and start-up work ---

void recover_sessions(shell::App& app);
void start_on_launch(shell::App& app);
// Prepares the game integrations whose automatic clips the settings turn on (those registered).
void prepare_auto_clip(shell::App& app, const recorder_settings::RecorderSettings& settings);
// While nothing records, registers the hotkeys of the current settings anew.
void hold_idle_hotkeys(shell::App& app);

enum class HotkeyAction { Save, Session };
// The action of a pressed shortcut, if it is one of the two registered slots.
std::optional<HotkeyAction> hotkey_for(shell::App& app, const std::string& shortcut);
// Runs the action on a thread of its own.
void on_hotkey(shell::App& app, bool session);

}  // namespace recorder
