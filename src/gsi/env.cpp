// The production environment of the game integrations: real clocks, timer and save threads, and the recorder.
#include <thread>

#include "chime/chime.hpp"
#include "gsi/gsi.hpp"
#include "recorder/recorder.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "shell/runtime.hpp"

namespace gsi {

namespace {

// The recorder's automatic save; the one place the integrations reach it.
base::Status save_through_recorder(shell::App& app, const AutoClipRequest& request) {
  auto clip = recorder::save_auto(app, request);
  if (!clip) return base::fail(clip.error());
  return {};
}

Switches switches_from_settings(shell::App& app) {
  const auto settings = recorder_settings::current(app);
  return Switches{settings.auto_clip, settings.auto_clip_dota, settings.sound_effects};
}

void play_ace(shell::App&) { chime::play(chime::Chime::Ace); }

}  // namespace

Env default_env(const char* area, std::uint16_t port) {
  auto slot = std::make_shared<TimerSlot>(area);
  Env env;
  env.mono_now = [] { return std::chrono::steady_clock::now(); };
  env.wall_now = [] { return std::chrono::system_clock::now(); };
  env.timer = [slot](Delay delay, std::function<void()> fn) { slot->arm(delay, std::move(fn)); };
  env.now_thread = [area](std::function<void()> fn) { shell::spawn_detached(area, std::move(fn)); };
  env.save = save_through_recorder;
  env.switches = switches_from_settings;
  env.is_recording = [](shell::App& app) { return recorder::is_recording(app); };
  env.ace_cue = play_ace;
  env.port = port;
  return env;
}

}  // namespace gsi
