#pragma once
// The debug texts of decoded values (field values and game-event values print alike).
#include <string>

namespace demo_parser {

// Shortest text that reads back as the same float; integral values keep a ".0", very large and very small ones use
// an exponent ("1e20", "1.5e-7").
std::string float_text(float v);

// Appends `s` quoted-string style: quotes, backslashes and control bytes escaped.
void escape_into(std::string& out, const std::string& s);

}  // namespace demo_parser
