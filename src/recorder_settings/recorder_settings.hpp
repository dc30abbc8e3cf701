#pragma once
// The recorder's persisted settings ("recorder.json" in the configuration folder), their repair rules, the cached
// copy every reader gets, and the displays offered for recording.
//
// Locks: `SettingsStore::mu` only. Callers may hold their own state lock while calling `current` (a game
// integration's state, the recorder state); nothing here calls out while holding `mu`.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/screen.hpp"
#include "shell/app.hpp"
#include "watermark/watermark.hpp"
#include "webcam/webcam.hpp"

namespace recorder_settings {

enum class Quality : std::uint8_t { Low, Medium, High, Ultra };

std::string_view quality_word(Quality q);
base::Result<Quality> read_quality(const nlohmann::json& v);

struct WebcamSettings {
  bool enabled = false;
  std::optional<std::string> device;
  std::optional<webcam::WebcamMode> mode;
  double x = 0.73;
  double y = 0.71;
  double width = 0.25;
  bool mirror = false;

  bool operator==(const WebcamSettings&) const = default;
};

// Fields in the order of the keys of every JSON text written.
struct RecorderSettings {
  std::uint32_t clip_seconds = 30;
  std::optional<std::string> monitor;  // a MonitorInfo id; none records the primary display
  bool game_audio = true;
  bool microphone = true;
  bool call_voices_in_clips = false;
  bool sound_effects = true;
  bool auto_clip = true;
  bool auto_clip_dota = true;
  std::uint32_t fps = 60;
  std::uint32_t height = 0;  // 0 keeps the display's own height
  Quality quality = Quality::High;
  bool capture_cursor = true;
  bool games_first = true;
  bool start_on_launch = true;
  std::string save_hotkey = "F8";
  std::string session_hotkey = "F9";
  WebcamSettings webcam;
  watermark::Corner watermark_place = watermark::Corner::MiddleLeft;
  bool watermark = true;

  bool operator==(const RecorderSettings&) const = default;

  // The defaults of every field.
  static RecorderSettings defaults() { return {}; }
  // The record with every out-of-range value repaired.
  static RecorderSettings clamped(RecorderSettings s);
};

// Reads a record strictly (object or array; missing keys take their defaults; a wrong type anywhere fails).
base::Result<RecorderSettings> read_settings(const nlohmann::json& v);
nlohmann::ordered_json to_json(const RecorderSettings& s);
// The settings file's form: indented by two spaces, no line end after the closing brace.
std::string file_text(const RecorderSettings& s);

// What a save asks of the recorder, which sits above this module; handed in at start-up (unset: nothing records
// and a save has nothing to tell).
struct RecorderLinks {
  std::function<bool(shell::App&)> is_recording;
  // After a save: the game integrations prepared and the idle hotkeys registered for the new settings.
  std::function<void(shell::App&, const RecorderSettings&)> saved;
};

// The shared cache; empty until the first `current` or the first successful save.
struct SettingsStore {
  std::mutex mu;
  std::optional<RecorderSettings> cached;
  RecorderLinks links;  // fixed at registration; read without a lock
};

// One display as offered to the interface.
struct MonitorInfo {
  std::string id;  // the display's name, else "screen-" and its place in the display list
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  std::uint32_t index = 0;  // place in the display list; not written

  bool operator==(const MonitorInfo&) const = default;
};
nlohmann::ordered_json to_json(const MonitorInfo& m);

// Whether two hotkey texts denote the same shortcut.
bool same_key(const std::string& a, const std::string& b);
// Whether a hotkey text is acceptable: it parses and has Alt or Control, or its key is F1 to F24.
bool hotkey_ok(const std::string& text);

// "recorder.json" in the configuration folder; none when the shell cannot name that folder.
std::optional<std::filesystem::path> settings_file(shell::App& app);
// A copy of the current settings; loads the file on first use; never fails.
RecorderSettings current(shell::App& app);
// Cleans, stores and writes the record; answers the record as stored, "noConfigDir" or the I/O error's text.
base::Result<RecorderSettings> recorder_set_settings(shell::App& app, SettingsStore& store, RecorderSettings settings);
// The displays, in the shell's order; an empty list when none can be listed.
std::vector<MonitorInfo> monitors(shell::App& app);
// The entries for a display list and the primary display's name (none when it has no name or there is none).
std::vector<MonitorInfo> monitors_from(const std::vector<platform::Display>& displays,
                                       const std::optional<std::string>& primary_name);

}  // namespace recorder_settings

using recorder_settings::MonitorInfo;
using recorder_settings::RecorderSettings;
using recorder_settings::WebcamSettings;
