#include "recorder/recorder.hpp"

namespace recorder {

bool is_recording(shell::App& app) {
  auto* r = app.try_state<Recorder>();
  if (r == nullptr) return false;
  std::lock_guard lock(r->mu);
  return r->capturing;
}

void shutdown(shell::App&) {}
void recover_sessions(shell::App&) {}
void start_on_launch(shell::App&) {}
void prepare_auto_clip(shell::App&, const RecorderSettings&) {}
std::optional<HotkeyAction> hotkey_for(shell::App&, const std::string&) { return std::nullopt; }
void on_hotkey(shell::App&, bool) {}
void recorder_stop(shell::App&, Recorder&) {}

}  // namespace recorder
