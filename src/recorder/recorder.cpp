// Session, hotkey and start-up work that the clip-saving side of the recorder fills in; until then they keep the
// recorder usable: no session is ever open, no hotkey is registered and nothing starts on launch.
#include "recorder/recorder.hpp"

namespace recorder {

void copy_session_parts(const std::filesystem::path&, Session&, bool) {}
void finish_session(shell::App&, const std::shared_ptr<Shared>&, Session, bool) {}
void recover_sessions(shell::App&) {}
void start_on_launch(shell::App&) {}
void prepare_auto_clip(shell::App&, const RecorderSettings&) {}
void unregister_hotkeys(shell::App&) {}
HotkeySlots register_keys(shell::App&, const std::string&, const std::string&) { return {}; }
void hold_idle_hotkeys(shell::App&) {}
std::optional<HotkeyAction> hotkey_for(shell::App&, const std::string&) { return std::nullopt; }
void on_hotkey(shell::App&, bool) {}

}  // namespace recorder
