/*
 * Normalises an absolute URL in one pass. It trims bytes up to space at both ends, requires valid
 * UTF-8, and checks and lower-cases the scheme. It then copies the rest, dropping tabs and line
 * breaks and percent-encoding the other controls, space, a few delimiters, DEL and every byte
 * above 0x7F.
 */
#include "base/url.hpp"

#include <cctype>

#include "base/text.hpp"

namespace base::url {

std::optional<std::string> normalize(std::string_view text) {
  auto is_trim = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_trim(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_trim(text.back())) text.remove_suffix(1);
  if (!valid_utf8(text)) return std::nullopt;

  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The first scheme character must be a letter; later ones may also be digits, '+', '-' or '.'.
    // So "1http:x" fails, and "Web+X:x" becomes "web+x:x".
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    out.push_back(static_cast<char>(std::tolower(c)));
  }
  out.push_back(':');
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text.substr(colon + 1)) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') continue;
    // Each byte is encoded on its own, so a two-byte UTF-8 character such as "é" yields two
    // escapes.
    if (c < 0x20 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`' || c == 0x7F || c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace base::url
