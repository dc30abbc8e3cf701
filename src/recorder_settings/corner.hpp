#pragma once
// Where the watermark sits on the picture; shared by the settings, the clip details and the studio export.
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace recorder_settings {

enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight, MiddleLeft };

inline constexpr std::pair<std::string_view, Corner> kCornerWords[] = {
    {"top-left", Corner::TopLeft},       {"top-right", Corner::TopRight},     {"bottom-left", Corner::BottomLeft},
    {"bottom-right", Corner::BottomRight}, {"middle-left", Corner::MiddleLeft},
};

inline std::string_view corner_word(Corner c) {
  for (const auto& [word, value] : kCornerWords) {
    if (value == c) return word;
  }
  return "top-left";
}

inline std::optional<Corner> corner_from_word(std::string_view word) {
  for (const auto& [w, value] : kCornerWords) {
    if (w == word) return value;
  }
  return std::nullopt;
}

// The word itself, or an object whose only key is the word with a null value.
inline base::Result<Corner> read_corner(const nlohmann::json& v) {
  const std::string* word = nullptr;
  if (v.is_string()) {
    word = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    word = &v.begin().key();
  }
  if (word == nullptr) return base::fail("invalid type: expected a corner word");
  if (auto c = corner_from_word(*word)) return *c;
  return base::fail("unknown variant `" + *word + "`");
}

}  // namespace recorder_settings

using recorder_settings::Corner;
