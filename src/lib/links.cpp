/*
 * Builds the callback bundles that lower modules are handed instead of calling the recorder,
 * settings, chime and upload modules themselves. Each bundle holds captureless lambdas that reach
 * shared state only through the App passed when they are called.
 */
#include "lib/links.hpp"

#include "chime/chime.hpp"
#include "recorder/recorder.hpp"
#include "upload/upload.hpp"

namespace lib {

gsi::Env game_env(const char* area, std::uint16_t port) {
  gsi::Env env = gsi::default_env(area, port);
  // The saved clip is dropped; only its error text goes on, and success is an empty status.
  env.save = [](shell::App& app, const gsi::AutoClipRequest& request) -> base::Status {
    auto clip = recorder::save_auto(app, request);
    if (!clip) return base::fail(clip.error());
    return {};
  };
  // Settings are read afresh on each call; the three values fill gsi::Switches in member order.
  env.switches = [](shell::App& app) {
    const auto settings = recorder_settings::current(app);
    return gsi::Switches{settings.auto_clip, settings.auto_clip_dota, settings.sound_effects};
  };
  env.is_recording = [](shell::App& app) { return recorder::is_recording(app); };
  env.ace_cue = [](shell::App&) { chime::play(chime::Chime::Ace); };
  return env;
}

recorder_settings::RecorderLinks settings_links() {
  recorder_settings::RecorderLinks links;
  links.is_recording = [](shell::App& app) { return recorder::is_recording(app); };
  // After a save, the auto clip is prepared from the saved settings, and then idle hotkeys are
  // held.
  links.saved = [](shell::App& app, const recorder_settings::RecorderSettings& settings) {
    recorder::prepare_auto_clip(app, settings);
    recorder::hold_idle_hotkeys(app);
  };
  return links;
}

tray::MenuActions tray_actions() {
  tray::MenuActions actions;
  // The same as a shortcut press that is not a session one.
  actions.save = [](shell::App& app) { recorder::on_hotkey(app, false); };
  // In place on the main thread; the answer is dropped.
  actions.stop = [](shell::App& app) {
    (void)recorder::recorder_stop(app, app.state<recorder::Recorder>().inner);
  };
  actions.quit = [](shell::App& app) {
    // Open transfers are cancelled first; that service ends the application after its clean-up time.
    if (upload::is_busy(app))
      upload::stop_all(app, true);
    else
      app.exit(0);
  };
  return actions;
}

bool recording_webcam(shell::App& app) { return recorder::is_recording_webcam(app); }

}  // namespace lib
