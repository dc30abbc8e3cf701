#pragma once
// UTF-8 checks and lossy conversion shared by the readers, the wire decoder and the event model.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace demo_parser::stream {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::span<const uint8_t> bytes);
inline bool valid_utf8(std::string_view text) {
  return valid_utf8(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Appends the bytes as text; each maximal invalid subsequence becomes one U+FFFD.
void append_lossy_utf8(std::string& out, std::span<const uint8_t> bytes);
inline std::string lossy_utf8(std::span<const uint8_t> bytes) {
  std::string out;
  append_lossy_utf8(out, bytes);
  return out;
}
inline std::string lossy_utf8(std::string_view bytes) {
  return lossy_utf8(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace demo_parser::stream
