/*
 * Reads, repairs, caches and writes the recorder settings, and lists the displays that can be
 * recorded. `read_settings` reads each key through `take`, so an absent key keeps its default and
 * a bad value fails with the key named; `clamped` then repairs out-of-range values. `current`
 * loads the file once under the store lock, and `recorder_set_settings` cleans a record, writes
 * it, refreshes the cache and then calls the `saved` link. `monitors` turns the platform's display
 * list into interface entries.
 */
#include "recorder_settings/recorder_settings.hpp"

#include <cctype>
#include <cmath>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/screen.hpp"
#include "shell/shortcut.hpp"

namespace recorder_settings {

namespace {

namespace bj = base::json;

// Must list the words in the enum's order: `quality_word` indexes this table by the enum's
// underlying value.
constexpr std::pair<std::string_view, Quality> kQualities[] = {
    {"low", Quality::Low}, {"medium", Quality::Medium}, {"high", Quality::High}, {"ultra", Quality::Ultra}};

// A present key replaces the default; an absent one leaves it.
template <class T, class F>
base::Status take(const bj::Record& rec, std::string_view key, T& field, F&& read) {
  // A null pointer means the key is absent, which is not an error.
  const auto* v = rec.get(key);
  if (v == nullptr) return {};
  auto r = read(*v);
  // The reader's message gains the key, e.g. "... at `fps`", so a failure deep in the record still
  // says where it happened.
  if (!r) return base::fail(r.error() + " at `" + std::string(key) + "`");
  field = std::move(*r);
  return {};
}

base::Result<std::optional<std::string>> read_text_or_null(const nlohmann::json& v) {
  return bj::read_optional(&v, bj::read_string);
}

base::Result<std::optional<webcam::WebcamMode>> read_mode_or_null(const nlohmann::json& v) {
  return bj::read_optional(&v, webcam::read_mode);
}

base::Result<WebcamSettings> read_webcam(const nlohmann::json& v) {
  // Every present key replaces the matching `WebcamSettings` default; absent keys keep it.
  VEL_TRY(auto rec,
          bj::Record::open(v, {"enabled", "device", "mode", "x", "y", "width", "mirror"}, "struct WebcamSettings"));
  WebcamSettings w;
  VEL_TRYV(take(rec, "enabled", w.enabled, bj::read_bool));
  VEL_TRYV(take(rec, "device", w.device, read_text_or_null));
  VEL_TRYV(take(rec, "mode", w.mode, read_mode_or_null));
  VEL_TRYV(take(rec, "x", w.x, bj::read_f64));
  VEL_TRYV(take(rec, "y", w.y, bj::read_f64));
  VEL_TRYV(take(rec, "width", w.width, bj::read_f64));
  VEL_TRYV(take(rec, "mirror", w.mirror, bj::read_bool));
  return w;
}

nlohmann::ordered_json webcam_json(const WebcamSettings& w) {
  nlohmann::ordered_json j;
  j["enabled"] = w.enabled;
  j["device"] = base::json::or_null(w.device);
  // An absent mode is written as null, a present one through `webcam::to_json`.
  j["mode"] = base::json::or_null(w.mode, [](const webcam::WebcamMode& m) { return webcam::to_json(m); });
  j["x"] = w.x;
  j["y"] = w.y;
  j["width"] = w.width;
  j["mirror"] = w.mirror;
  return j;
}


// Non-finite input (NaN, infinity) takes the fallback rather than a bound; others are clamped,
// e.g. width 0.9 gives 0.6 and NaN gives 0.25.
double bounded(double v, double fallback, double lo, double hi) {
  if (!std::isfinite(v)) return fallback;
  return v < lo ? lo : v > hi ? hi : v;
}

}  // namespace

// Assumes `q` is one of the four declared values, since the index is not checked.
std::string_view quality_word(Quality q) { return kQualities[static_cast<std::size_t>(q)].first; }

base::Result<Quality> read_quality(const nlohmann::json& v) {
  // Rejects a one-key object whose value is not null, e.g. {"high": 1}; {"high": null} and plain
  // words are left to `read_enum`.
  if (v.is_object() && v.size() == 1 && !v.begin()->is_null())
    return base::fail("invalid type: map with a value, expected a unit variant");
  return bj::read_enum(v, kQualities);
}

base::Result<RecorderSettings> read_settings(const nlohmann::json& v) {
  VEL_TRY(auto rec, bj::Record::open(v,
                                     {"clipSeconds", "monitor", "gameAudio", "microphone", "callVoicesInClips",
                                      "soundEffects", "autoClip", "autoClipDota", "fps", "height", "quality",
                                      "captureCursor", "gamesFirst", "startOnLaunch", "saveHotkey", "sessionHotkey",
                                      "webcam", "watermarkPlace", "watermark"},
                                     "struct RecorderSettings"));
  RecorderSettings s;
  VEL_TRYV(take(rec, "clipSeconds", s.clip_seconds, bj::read_u32));
  VEL_TRYV(take(rec, "monitor", s.monitor, read_text_or_null));
  VEL_TRYV(take(rec, "gameAudio", s.game_audio, bj::read_bool));
  VEL_TRYV(take(rec, "microphone", s.microphone, bj::read_bool));
  VEL_TRYV(take(rec, "callVoicesInClips", s.call_voices_in_clips, bj::read_bool));
  VEL_TRYV(take(rec, "soundEffects", s.sound_effects, bj::read_bool));
  VEL_TRYV(take(rec, "autoClip", s.auto_clip, bj::read_bool));
  VEL_TRYV(take(rec, "autoClipDota", s.auto_clip_dota, bj::read_bool));
  VEL_TRYV(take(rec, "fps", s.fps, bj::read_u32));
  VEL_TRYV(take(rec, "height", s.height, bj::read_u32));
  VEL_TRYV(take(rec, "quality", s.quality, read_quality));
  VEL_TRYV(take(rec, "captureCursor", s.capture_cursor, bj::read_bool));
  VEL_TRYV(take(rec, "gamesFirst", s.games_first, bj::read_bool));
  VEL_TRYV(take(rec, "startOnLaunch", s.start_on_launch, bj::read_bool));
  VEL_TRYV(take(rec, "saveHotkey", s.save_hotkey, bj::read_string));
  VEL_TRYV(take(rec, "sessionHotkey", s.session_hotkey, bj::read_string));
  VEL_TRYV(take(rec, "webcam", s.webcam, read_webcam));
  VEL_TRYV(take(rec, "watermarkPlace", s.watermark_place, watermark::read_corner));
  VEL_TRYV(take(rec, "watermark", s.watermark, bj::read_bool));
  return s;
}

nlohmann::ordered_json to_json(const RecorderSettings& s) {
  nlohmann::ordered_json j;
  j["clipSeconds"] = s.clip_seconds;
  j["monitor"] = base::json::or_null(s.monitor);
  j["gameAudio"] = s.game_audio;
  j["microphone"] = s.microphone;
  j["callVoicesInClips"] = s.call_voices_in_clips;
  j["soundEffects"] = s.sound_effects;
  j["autoClip"] = s.auto_clip;
  j["autoClipDota"] = s.auto_clip_dota;
  j["fps"] = s.fps;
  j["height"] = s.height;
  j["quality"] = quality_word(s.quality);
  j["captureCursor"] = s.capture_cursor;
  j["gamesFirst"] = s.games_first;
  j["startOnLaunch"] = s.start_on_launch;
  j["saveHotkey"] = s.save_hotkey;
  j["sessionHotkey"] = s.session_hotkey;
  j["webcam"] = webcam_json(s.webcam);
  j["watermarkPlace"] = watermark::corner_word(s.watermark_place);
  j["watermark"] = s.watermark;
  return j;
}

// This is the exact text written to the settings file.
std::string file_text(const RecorderSettings& s) { return bj::dump_pretty(to_json(s)); }

nlohmann::ordered_json to_json(const MonitorInfo& m) {
  nlohmann::ordered_json j;
  j["id"] = m.id;
  j["width"] = m.width;
  j["height"] = m.height;
  j["primary"] = m.primary;
  return j;
}

// Parsed shortcuts are compared when both texts parse; otherwise the raw texts are compared
// ignoring case.
bool same_key(const std::string& a, const std::string& b) {
  auto pa = shell::parse_shortcut(a);
  auto pb = shell::parse_shortcut(b);
  if (pa && pb) return *pa == *pb;
  return base::equals_ignore_case(a, b);
}

bool hotkey_ok(const std::string& text) {
  auto s = shell::parse_shortcut(text);
  if (!s) return false;
  // A plain letter or a Shift-only combination fails; F-keys need no modifier.
  return (s->modifiers & (shell::kAlt | shell::kControl)) != 0 || s->is_function_key();
}

RecorderSettings RecorderSettings::clamped(RecorderSettings s) {
  // Clip length is held to 5..600 seconds, e.g. 3 gives 5 and 900 gives 600.
  s.clip_seconds = s.clip_seconds < 5 ? 5 : s.clip_seconds > 600 ? 600 : s.clip_seconds;
  if (s.monitor && base::only_white_space(*s.monitor)) s.monitor.reset();
  if (s.webcam.device && base::only_white_space(*s.webcam.device)) s.webcam.device.reset();
  s.webcam.width = bounded(s.webcam.width, 0.25, 0.1, 0.6);
  s.webcam.x = bounded(s.webcam.x, 0.73, 0.0, 1.0);
  s.webcam.y = bounded(s.webcam.y, 0.71, 0.0, 1.0);

  // Nearest allowed rate; a later candidate wins only when strictly nearer, so ties go to the lower one.
  std::uint32_t best = 30;
  // Example: 90 is 60 from 30 and 30 from 60, so 60 wins and 120, also 30 away, does not replace
  // it; 132 ties 120 and 144 at 12, and 120 stays.
  std::uint64_t best_gap = s.fps > 30 ? s.fps - 30 : 30 - s.fps;
  for (std::uint32_t c : {60u, 120u, 144u}) {
    std::uint64_t gap = s.fps > c ? s.fps - c : c - s.fps;
    if (gap < best_gap) best = c, best_gap = gap;
  }
  s.fps = best;

  // Any height outside the four listed ones falls back to 0, the display's own height.
  if (s.height != 0 && s.height != 720 && s.height != 1080 && s.height != 1440 && s.height != 2160) s.height = 0;

  // An unacceptable save hotkey is reset first, so the session hotkey is checked against the
  // repaired one.
  if (!hotkey_ok(s.save_hotkey)) s.save_hotkey = "F8";
  // The session hotkey may not equal the save hotkey: with a save hotkey of "F9", a clashing or
  // invalid session hotkey becomes "F8", otherwise "F9".
  if (!hotkey_ok(s.session_hotkey) || same_key(s.session_hotkey, s.save_hotkey))
    s.session_hotkey = same_key("F9", s.save_hotkey) ? "F8" : "F9";
  return s;
}

std::optional<std::filesystem::path> settings_file(shell::App& app) {
  const auto& config = app.folders().config;
  // An empty configuration path means the shell cannot name the folder, so there is no file.
  if (config.empty()) return std::nullopt;
  return config / "recorder.json";
}

RecorderSettings current(shell::App& app) {
  auto& store = app.state<SettingsStore>();
  std::lock_guard lock(store.mu);
  // Loads only once: any read, UTF-8, parse or field failure leaves the defaults, and those are
  // cached too, so the file is not reread until a save.
  if (!store.cached) {
    RecorderSettings loaded;
    if (auto file = settings_file(app)) {
      if (auto text = base::read_file(*file); text && base::valid_utf8(*text)) {
        if (auto doc = bj::parse_strict(*text)) {
          // Loaded records pass through the same repair as saved ones, so readers never see
          // out-of-range values.
          if (auto read = read_settings(*doc)) loaded = RecorderSettings::clamped(std::move(*read));
        }
      }
    }
    store.cached = std::move(loaded);
  }
  return *store.cached;
}

base::Result<RecorderSettings> recorder_set_settings(shell::App& app, SettingsStore& store,
                                                     RecorderSettings settings) {
  RecorderSettings cleaned = RecorderSettings::clamped(std::move(settings));
  // The webcam configuration of a running recording does not change under it.
  if (store.links.is_recording && store.links.is_recording(app)) cleaned.webcam = current(app).webcam;
  auto file = settings_file(app);
  if (!file) return base::fail("noConfigDir");
  VEL_TRYV(base::create_dirs(file->parent_path()));
  auto tmp = *file;
  // "recorder.json" becomes "recorder.json.tmp", the scratch file `write_atomic` is given.
  tmp.replace_extension("json.tmp");
  // A failed write returns here, leaving both the file and the cache as they were.
  VEL_TRYV(base::write_atomic(*file, file_text(cleaned), 0644, tmp));
  {
    std::lock_guard lock(store.mu);
    // The cache changes only after the file was written.
    store.cached = cleaned;
  }
  // Called after the store lock is released, so the callback may call `current` without
  // deadlocking.
  if (store.links.saved) store.links.saved(app, cleaned);
  return cleaned;
}

std::vector<MonitorInfo> monitors_from(const std::vector<platform::Display>& displays,
                                       const std::optional<std::string>& primary_name) {
  std::vector<MonitorInfo> out;
  out.reserve(displays.size());
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const auto& d = displays[i];
    MonitorInfo m;
    // An unnamed display gets an id from its position, e.g. the third becomes "screen-2".
    m.id = d.name ? *d.name : "screen-" + std::to_string(i);
    m.width = d.width;
    m.height = d.height;
    m.index = static_cast<std::uint32_t>(i);
    // Primary is matched by id, so with an unnamed primary no entry is marked.
    m.primary = primary_name && *primary_name == m.id;
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<MonitorInfo> monitors(shell::App&) {
  auto listed = platform::displays();
  if (!listed) return {};
  std::optional<std::string> primary_name;
  // The primary index is checked against the list before use; an out-of-range index leaves no
  // primary name.
  if (listed->primary && *listed->primary < listed->displays.size())
    primary_name = listed->displays[*listed->primary].name;
  return monitors_from(listed->displays, primary_name);
}

}  // namespace recorder_settings
