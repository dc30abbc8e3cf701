#pragma once
// Small text helpers shared by every module.
#include <string>
#include <string_view>

namespace base {

bool valid_utf8(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view s);

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding; fails on anything else.
bool base64_decode(std::string_view text, std::string& out);

std::string hex_lower(std::string_view bytes);

// The text without leading and trailing ASCII white space (space, tab, line feed, carriage return, form feed and
// vertical tab).
std::string_view trim(std::string_view s);
// Whether two texts are equal when ASCII letters are compared without their case; other bytes compare as they are.
bool equals_ignore_case(std::string_view a, std::string_view b);
// A copy with the ASCII letters lower-cased.
std::string ascii_lower(std::string_view s);

}  // namespace base
