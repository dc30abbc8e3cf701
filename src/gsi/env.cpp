// The production environment of the game integrations: real clocks, timer and save threads. What the integrations
// ask of the modules above them (the recorder's save, the settings' switches, the ace cue) is attached at start-up.
#include <thread>

#include "gsi/gsi.hpp"
#include "shell/runtime.hpp"

namespace gsi {

Env default_env(const char* area, std::uint16_t port) {
  auto slot = std::make_shared<TimerSlot>(area);
  Env env;
  env.mono_now = [] { return std::chrono::steady_clock::now(); };
  env.wall_now = [] { return std::chrono::system_clock::now(); };
  env.timer = [slot](Delay delay, std::function<void()> fn) { slot->arm(delay, std::move(fn)); };
  env.now_thread = [area](std::function<void()> fn) { shell::spawn_detached(area, std::move(fn)); };
  // Without a recorder attached nothing records, so there is nothing to save and no cue to play.
  env.save = [](shell::App&, const AutoClipRequest&) -> base::Status { return base::fail("notRecording"); };
  env.switches = [](shell::App&) { return Switches{}; };
  env.is_recording = [](shell::App&) { return false; };
  env.ace_cue = [](shell::App&) {};
  env.port = port;
  return env;
}

}  // namespace gsi
