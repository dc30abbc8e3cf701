// Session, hotkey and start-up work that the clip-saving side of the recorder fills in; until then they keep the
// recorder usable: no session is ever open, no hotkey is registered and nothing starts on launch.
#include "recorder/recorder.hpp"

namespace recorder {

void start_on_launch(shell::App&) {}
void prepare_auto_clip(shell::App&, const RecorderSettings&) {}
void unregister_hotkeys(shell::App&) {}
HotkeySlots register_keys(shell::App&, const std::string&, const std::string&) { return {}; }
void hold_idle_hotkeys(shell::App&) {}
std::optional<HotkeyAction> hotkey_for(shell::App&, const std::string&) { return std::nullopt; }
void on_hotkey(shell::App&, bool) {}

}  // namespace recorder
