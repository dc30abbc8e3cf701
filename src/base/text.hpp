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

}  // namespace base
