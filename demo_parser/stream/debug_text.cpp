/*
 * Formats floats and strings for debug output. float_text keeps the shortest round-trip digits
 * from std::to_chars and only reshapes the exponent or adds ".0". escape_into appends its input
 * one byte at a time, escaping as it goes.
 */
#include "demo_parser/stream/debug_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace demo_parser {

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const float a = std::fabs(v);
  char buf[64];
  // Zero is excluded so that it prints as "0.0" rather than with an exponent.
  if (a != 0.0f && (a < 1e-5f || a >= 1e16f)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, end);
    const size_t e = s.find('e');
    std::string mantissa = s.substr(0, e);
    // to_chars gives forms such as "1.5e-07" or "1e+20"; dropping the '+' and the leading exponent
    // zeros turns these into "1.5e-7" and "1e20".
    std::string exp = s.substr(e + 1);
    if (!exp.empty() && exp[0] == '+') exp.erase(0, 1);
    const bool neg = !exp.empty() && exp[0] == '-';
    if (neg) exp.erase(0, 1);
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    return mantissa + "e" + (neg ? "-" : "") + exp;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, end);
  // Fixed output of an integral value such as 3.0f is "3", so ".0" is added.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

void escape_into(std::string& out, const std::string& s) {
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace demo_parser
