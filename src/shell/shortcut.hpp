#pragma once
// The shell's shortcut texts ("Ctrl+Shift+S", "F8"): one parser for the settings check and the global-shortcut
// registration, so a text the settings keep is exactly a text the shortcuts can register.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace shell {

enum Modifier : std::uint8_t { kAlt = 1, kControl = 2, kShift = 4, kCommand = 8 };

struct Shortcut {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;             // canonical key name ("S", "F8", "Digit1", "Space")
  // Equal key combinations get equal identifiers whatever the spelling of the text.
  std::uint32_t id = 0;

  bool operator==(const Shortcut& o) const { return modifiers == o.modifiers && key == o.key; }
  bool is_function_key() const;  // F1 to F24
};

// Splits at "+" and reads the tokens without regard to letter case; white space around the tokens of a
// combination is ignored, while a text without "+" is taken whole. Fails on an empty token, an unknown key name, a
// second key or no key.
base::Result<Shortcut> parse_shortcut(std::string_view text);

}  // namespace shell
