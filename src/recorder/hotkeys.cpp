// The recorder's two global shortcuts, the actions they run, and the recorder's start-up work.
#include "base/diag.hpp"
#include "chime/chime.hpp"
#include "cs2/cs2.hpp"
#include "dota2/dota2.hpp"
#include "recorder/internal.hpp"
#include "shell/global_shortcuts.hpp"
#include "shell/runtime.hpp"

namespace recorder {

namespace {

// Parses, then registers the shortcut globally; either failure is logged and leaves this slot
// empty without affecting the other key.
std::optional<shell::Shortcut> register_one(const std::string& text) {
  auto parsed = shell::parse_shortcut(text);
  if (!parsed) {
    base::diag("recorder: bad hotkey " + text + ": " + parsed.error());
    return std::nullopt;
  }
  if (auto st = shell::global_shortcuts()->register_shortcut(*parsed, text); !st) {
    base::diag("recorder: could not register " + text + ": " + st.error());
    return std::nullopt;
  }
  return *parsed;
}

void run_action(shell::App& app, const std::shared_ptr<Shared>& shared, bool session) {
  base::Result<void> outcome;
  if (session) {
    auto r = toggle_session(app, shared);
    if (!r) outcome = base::fail(r.error());
  } else {
    auto r = save_clip(app, shared, std::nullopt);
    if (!r) outcome = base::fail(r.error());
  }
  if (outcome) return;
  const std::string& code = outcome.error();
  base::diag(std::string("recorder: ") + (session ? "Session" : "Save") + " hotkey failed: " + code);
  if (code == "busy") return;
  if (recorder_settings::current(app).sound_effects) chime::play(chime::Chime::Error);
  nlohmann::ordered_json failed;
  failed["action"] = session ? "session" : "save";
  failed["code"] = code;
  app.emit("recorder://action-failed", failed);
}

}  // namespace

// Both keys are registered before the lock is taken, so hotkeys_mu is held only to store the
// slots.
HotkeySlots register_keys(shell::App& app, const std::string& save, const std::string& session) {
  HotkeySlots slots{register_one(save), register_one(session)};
  auto& r = app.state<Recorder>();
  std::lock_guard lock(r.hotkeys_mu);
  r.hotkeys = slots;
  return slots;
}

// The slots are emptied under the lock and the service is called after it is released, so
// hotkey_for matches nothing from then on.
void unregister_hotkeys(shell::App& app) {
  HotkeySlots taken;
  {
    auto& r = app.state<Recorder>();
    std::lock_guard lock(r.hotkeys_mu);
    taken = std::exchange(r.hotkeys, HotkeySlots{});
  }
  auto service = shell::global_shortcuts();
  if (taken.save) service->unregister_shortcut(*taken.save);
  if (taken.session) service->unregister_shortcut(*taken.session);
}

// While recording, the registered keys stay as they are; otherwise both are dropped and registered
// again from the current settings.
void hold_idle_hotkeys(shell::App& app) {
  if (is_recording(app)) return;
  unregister_hotkeys(app);
  auto settings = recorder_settings::current(app);
  register_keys(app, settings.save_hotkey, settings.session_hotkey);
}

// Matches by shortcut id against a copy of the slots; when both slots hold the same id, Save wins.
// An unparsable shortcut matches nothing.
std::optional<HotkeyAction> hotkey_for(shell::App& app, const std::string& shortcut) {
  auto pressed = shell::parse_shortcut(shortcut);
  if (!pressed) return std::nullopt;
  HotkeySlots slots;
  {
    auto& r = app.state<Recorder>();
    std::lock_guard lock(r.hotkeys_mu);
    slots = r.hotkeys;
  }
  if (slots.save && slots.save->id == pressed->id) return HotkeyAction::Save;
  if (slots.session && slots.session->id == pressed->id) return HotkeyAction::Session;
  return std::nullopt;
}

void on_hotkey(shell::App& app, bool session) {
  auto shared = app.state<Recorder>().inner;
  // The action runs on a detached thread so the shortcut callback never waits for a save; the
  // shared state is captured by value and kept alive, the app by reference.
  shell::spawn_detached("recorder", [&app, shared, session] { run_action(app, shared, session); });
}

void start_on_launch(shell::App& app) {
  if (recorder_settings::current(app).start_on_launch) {
    auto started = start(app, app.state<Recorder>().inner);
    // A failed start is only logged; the idle hotkeys are set up either way.
    if (!started) base::diag("recorder: could not start on launch: " + started.error());
  }
  hold_idle_hotkeys(app);
}

void prepare_auto_clip(shell::App& app, const RecorderSettings& settings) {
  // An application without the integrations (a partial set-up in tests) has nothing to prepare.
  if (settings.auto_clip && app.try_state<cs2::Cs2>() != nullptr)
    shell::spawn_detached("cs2", [&app] { cs2::prepare(app); });
  // Each integration is prepared on its own detached thread, only when its setting is on.
  if (settings.auto_clip_dota && app.try_state<dota2::Dota2>() != nullptr)
    shell::spawn_detached("dota2", [&app] { dota2::prepare(app); });
}

}  // namespace recorder
