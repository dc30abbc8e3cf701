#pragma once
// Small text helpers shared by every module.
#include <cstddef>
#include <string>
#include <string_view>

namespace base {

bool valid_utf8(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view s);

std::string base64_encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`; `base64_length` is its length.
void base64_append(std::string& out, std::string_view bytes);
std::size_t base64_length(std::size_t bytes);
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

// Unicode White_Space.
bool is_white_space(char32_t cp);
// Empty, or nothing but Unicode white space (a no-break space is white space; an invalid byte is not).
bool only_white_space(std::string_view utf8);
// The text with its first character in upper case by the full case mapping, which may give more than one character
// ("ß" gives "SS"); the rest is kept as it is.
std::string upper_first(std::string_view utf8);

}  // namespace base
