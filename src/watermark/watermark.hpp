#pragma once
// The watermark: where it sits (shared with the settings, clip records and exports), the logo file, and the overlay
// part of the capture's filter graph.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace watermark {

enum class Corner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight, MiddleLeft };

// "top-left", "top-right", "bottom-left", "bottom-right", "middle-left".
std::string_view corner_word(Corner c);
// The exact word, or a one-key object whose key is the word and whose value is null.
base::Result<Corner> read_corner(const nlohmann::json& v);
// Null is none.
base::Result<std::optional<Corner>> read_optional_corner(const nlohmann::json& v);

// The logo as a PNG (420 x 124, RGBA).
std::string_view logo_png();

// Makes sure "watermark.png" in `folder` holds the logo; none (with a diagnostic) when it cannot be written or
// `folder` is not a real folder (a link there is not followed).
std::optional<std::filesystem::path> install(const std::filesystem::path& folder);

// The overlay, to be put between the picture's scaling and its final format: closes the chain as "[pic]", scales
// input `input` and draws it over the picture in `corner`.
std::string filter(std::uint64_t input, std::uint32_t width, std::uint32_t height, Corner corner);

}  // namespace watermark
