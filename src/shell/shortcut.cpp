/*
 * Turns shortcut text into a Shortcut. parse_shortcut splits the text at each "+" and upper-cases
 * every token. Modifier names set a bit, and any other token goes through key_name for its
 * canonical key. The id is then derived from the bits and that canonical name alone, so
 * "ctrl+enter" and "Control + Return" end with equal key, modifiers and id.
 */
#include "shell/shortcut.hpp"

#include <array>
#include <cctype>
#include <string>

#include "base/text.hpp"

namespace shell {

namespace {

// The cast to unsigned char keeps bytes above 127 inside the range std::toupper accepts.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Found by exact comparison with a token that is already upper-cased, so a spelling written in
// lower case would never match.
struct Named {
  std::string_view spelling;  // upper case
  std::string_view key;       // canonical name
};

// Named keys and punctuation; several spellings may name one key.
constexpr Named kNamed[] = {
    {"SPACE", "Space"},         {"ENTER", "Enter"},          {"RETURN", "Enter"},
    {"TAB", "Tab"},             {"ESCAPE", "Escape"},        {"ESC", "Escape"},
    {"BACKSPACE", "Backspace"}, {"DELETE", "Delete"},        {"DEL", "Delete"},
    {"INSERT", "Insert"},       {"HOME", "Home"},            {"END", "End"},
    {"PAGEUP", "PageUp"},       {"PAGEDOWN", "PageDown"},    {"UP", "ArrowUp"},
    {"ARROWUP", "ArrowUp"},     {"DOWN", "ArrowDown"},       {"ARROWDOWN", "ArrowDown"},
    {"LEFT", "ArrowLeft"},      {"ARROWLEFT", "ArrowLeft"},  {"RIGHT", "ArrowRight"},
    {"ARROWRIGHT", "ArrowRight"}, {"CAPSLOCK", "CapsLock"},  {"NUMLOCK", "NumLock"},
    {"SCROLLLOCK", "ScrollLock"}, {"PRINTSCREEN", "PrintScreen"}, {"PAUSE", "Pause"},
    {"AUDIOVOLUMEUP", "AudioVolumeUp"}, {"VOLUMEUP", "AudioVolumeUp"},
    {"AUDIOVOLUMEDOWN", "AudioVolumeDown"}, {"VOLUMEDOWN", "AudioVolumeDown"},
    {"AUDIOVOLUMEMUTE", "AudioVolumeMute"}, {"VOLUMEMUTE", "AudioVolumeMute"},
    {"MEDIAPLAYPAUSE", "MediaPlayPause"}, {"MEDIASTOP", "MediaStop"},
    {"MEDIATRACKNEXT", "MediaTrackNext"}, {"MEDIATRACKPREVIOUS", "MediaTrackPrevious"},
    {"PLUS", "Equal"},          {"=", "Equal"},              {"EQUAL", "Equal"},
    {"-", "Minus"},             {"MINUS", "Minus"},          {",", "Comma"},
    {"COMMA", "Comma"},         {".", "Period"},             {"PERIOD", "Period"},
    {"/", "Slash"},             {"SLASH", "Slash"},          {";", "Semicolon"},
    {"SEMICOLON", "Semicolon"}, {"'", "Quote"},              {"QUOTE", "Quote"},
    {"[", "BracketLeft"},       {"BRACKETLEFT", "BracketLeft"}, {"]", "BracketRight"},
    {"BRACKETRIGHT", "BracketRight"}, {"\\", "Backslash"},   {"BACKSLASH", "Backslash"},
    {"`", "Backquote"},         {"BACKQUOTE", "Backquote"},  {"NUMPAD0", "Numpad0"},
    {"NUMPADADD", "NumpadAdd"}, {"NUMPADSUBTRACT", "NumpadSubtract"}, {"NUMPADMULTIPLY", "NumpadMultiply"},
    {"NUMPADDIVIDE", "NumpadDivide"}, {"NUMPADENTER", "NumpadEnter"}, {"NUMPADDECIMAL", "NumpadDecimal"},
};

// The canonical name of a key token (upper case), or empty when the parser does not know it.
std::string key_name(const std::string& t) {
  // Tokens arrive upper-cased, so "s" has become "S" and stays the key "S"; a lone "1" becomes
  // "Digit1".
  if (t.size() == 1 && t[0] >= 'A' && t[0] <= 'Z') return t;
  if (t.size() == 1 && t[0] >= '0' && t[0] <= '9') return "Digit" + t;
  if (t.size() == 6 && t.rfind("DIGIT", 0) == 0 && t[5] >= '0' && t[5] <= '9') return "Digit" + t.substr(5);
  if (t.size() == 4 && t.rfind("KEY", 0) == 0 && t[3] >= 'A' && t[3] <= 'Z') return t.substr(3);
  // "F8" gives n = 8 and the key "F8". "F08" is refused for its leading zero and "F25" for passing
  // 24. A non-digit, as in "FX", answers empty at once without reaching the table.
  if (t.size() >= 2 && t.size() <= 3 && t[0] == 'F') {
    int n = 0;
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return {};
      n = n * 10 + (t[i] - '0');
    }
    if (t[1] != '0' && n >= 1 && n <= 24) return "F" + std::to_string(n);
    return {};
  }
  if (t.size() == 7 && t.rfind("NUMPAD", 0) == 0 && t[6] >= '0' && t[6] <= '9') return "Numpad" + t.substr(6);
  for (const auto& n : kNamed) {
    if (n.spelling == t) return std::string(n.key);
  }
  return {};
}

// Shifting left by 8 drops the hash's top byte to make room for the modifiers, which need at most
// 15. So Ctrl+Shift+S ends in 6 whatever its key hashes to.
std::uint32_t identify(std::uint8_t modifiers, const std::string& key) {
  // FNV-1a over the canonical key, with the modifier bits in the low byte.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : key) h = (h ^ c) * 16777619u;
  return (h << 8) | modifiers;
}

}  // namespace

// False for a lone "F" or a second character outside 1 to 9, so "Space" and "F" are not function
// keys.
bool Shortcut::is_function_key() const {
  return key.size() >= 2 && key[0] == 'F' && key[1] >= '1' && key[1] <= '9';
}

base::Result<Shortcut> parse_shortcut(std::string_view text) {
  Shortcut s;
  // Decided once for the whole text. White space is trimmed only when a "+" is present, so " F8"
  // alone keeps its space and fails as an unknown key, while "Ctrl + F8" parses.
  bool combination = text.find('+') != std::string_view::npos;
  std::size_t begin = 0;
  bool have_key = false;
  for (;;) {
    std::size_t end = text.find('+', begin);
    std::string_view raw = text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    std::string token = upper(combination ? base::trim(raw) : raw);
    // Catches an empty text, a trailing "+" as in "Ctrl+", and "Ctrl++", so "+" itself can never
    // be a key token.
    if (token.empty()) return base::fail("empty token in shortcut " + std::string(text));
    // Bits are OR-ed, so "Ctrl+Control+S" is the same as "Ctrl+S".
    if (token == "ALT" || token == "OPTION") {
      s.modifiers |= kAlt;
    } else if (token == "CTRL" || token == "CONTROL") {
      s.modifiers |= kControl;
    } else if (token == "SHIFT") {
      s.modifiers |= kShift;
    } else if (token == "SUPER" || token == "CMD" || token == "COMMAND" || token == "CMDORCTRL" ||
               token == "CMDORCONTROL" || token == "COMMANDORCTRL" || token == "COMMANDORCONTROL") {
      s.modifiers |= kCommand;
    } else {
      if (have_key) return base::fail("more than one key in shortcut " + std::string(text));
      std::string key = key_name(token);
      // The message shows the token as written (trimmed in a combination), not upper-cased.
      if (key.empty()) return base::fail("unknown key " + std::string(combination ? base::trim(raw) : raw));
      s.key = std::move(key);
      have_key = true;
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  // Reached by modifiers alone, such as "Ctrl+Shift".
  if (!have_key) return base::fail("no key in shortcut " + std::string(text));
  s.id = identify(s.modifiers, s.key);
  return s;
}

}  // namespace shell
