/*
 * Checks and repairs UTF-8, encodes base64 and hex, and provides ASCII helpers and Unicode
 * upper-casing of a first character. One decoder, utf8_sequence, serves validation, lossy repair,
 * the white-space test and upper_first, so all of them agree on what a character is. Base64
 * encodes through a table of character pairs and decodes through four tables whose lookups are
 * ORed together. upper_full tries the ASCII range, a rule for one Greek block, a sorted table of
 * expansions and then the locale's case table, in that order.
 */
#include "base/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace base {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0; its code point goes to `out`.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t* out = nullptr) {
  // Bytes are read as unsigned so that the comparisons with 0x80 and the masks work where char is
  // signed.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    if (out != nullptr) *out = c;
    return 1;
  }
  std::size_t n;
  std::uint32_t cp;
  // The lead byte gives the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four. A stray
  // continuation byte (10xxxxxx) or a byte from F8 to FF is rejected.
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Example: C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9, at least kMin[2] = 0x80, so it is valid;
  // the overlong C0 80 gives 0 and is rejected.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  if (out != nullptr) *out = cp;
  return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      // U+FFFD replaces one byte and decoding resumes at the next, so a truncated E2 82 becomes
      // two replacement characters.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

namespace {

// Four sextets per lookup: each table holds a character's sextet already shifted into its place of the 24-bit group,
// and a bit above the group for a character outside the alphabet, so one OR of four lookups decodes and checks a
// whole quad.
struct DecodeTables {
  std::array<std::uint32_t, 256> at[4];
};
// Bit 24 lies above every valid sextet's bits, so it survives the OR and marks a bad character.
constexpr std::uint32_t kBad = 1u << 24;

constexpr DecodeTables make_decode_tables() {
  DecodeTables t{};
  for (int k = 0; k < 4; ++k) {
    for (auto& v : t.at[k]) v = kBad;
    for (int i = 0; i < 64; ++i)
      t.at[k][static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint32_t>(i) << (18 - 6 * k);
  }
  return t;
}
constexpr DecodeTables kDecode = make_decode_tables();

// Two characters for every 12 bits, so one lookup writes half a quad.
constexpr std::array<char, 8192> make_pair_table() {
  std::array<char, 8192> t{};
  for (int i = 0; i < 4096; ++i) {
    t[2 * i] = kAlphabet[i >> 6];
    t[2 * i + 1] = kAlphabet[i & 63];
  }
  return t;
}
constexpr std::array<char, 8192> kPairs = make_pair_table();

// Writes exactly base64_length(bytes.size()) characters at out and returns that count.
std::size_t encode_into(char* out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  char* o = out;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    // Example "Man": v = 0x4D616E, and the pair entries for 0x4D6 and 0x16E give "TW" and "Fu", so
    // the output is "TWFu".
    std::memcpy(o, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(o + 2, &kPairs[2 * (v & 0xFFF)], 2);
    o += 4;
  }
  const std::size_t rest = n - i;
  if (rest > 0) {
    // One or two bytes remain: "M" gives v = 0x4D0000 and the characters "TQ==".
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace

// Rounds up to whole quads: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
std::size_t base64_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t at = out.size();
  // Grows once and encodes straight after the existing text; the returned size matches the growth
  // because encode_into writes exactly base64_length characters.
  out.resize_and_overwrite(at + base64_length(bytes.size()),
                           [&](char* p, std::size_t) { return at + encode_into(p + at, bytes); });
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

bool base64_decode(std::string_view text, std::string& out) {
  out.clear();
  // Only whole quads are accepted; white space or line breaks make the text invalid.
  if (text.size() % 4 != 0) return false;
  if (text.empty()) return true;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t quads = text.size() / 4;
  // Padding may only end the last quad: "xx==" or "xxx=".
  const int pad = in[text.size() - 1] != '=' ? 0 : in[text.size() - 2] != '=' ? 1 : 2;
  bool ok = true;
  // The size is our own: g++ 12's library may hand the operation the grown capacity instead.
  const std::size_t size = quads * 3 - static_cast<std::size_t>(pad);
  out.resize_and_overwrite(size, [&](char* o, std::size_t) {
    std::uint32_t bad = 0;
    // Every quad but the last: no padding allowed.
    for (std::size_t q = 0; q + 1 < quads; ++q, in += 4, o += 3) {
      // '=' is outside the alphabet, so padding in any earlier quad sets kBad and fails the
      // decode.
      const std::uint32_t w = kDecode.at[0][in[0]] | kDecode.at[1][in[1]] | kDecode.at[2][in[2]] | kDecode.at[3][in[3]];
      bad |= w;
      o[0] = static_cast<char>(w >> 16);
      o[1] = static_cast<char>(w >> 8);
      o[2] = static_cast<char>(w);
    }
    // Padded places contribute nothing and their bytes are not written; "====" still fails,
    // because its first two characters are looked up.
    const std::uint32_t w = kDecode.at[0][in[0]] | kDecode.at[1][in[1]] | (pad >= 2 ? 0 : kDecode.at[2][in[2]]) |
                            (pad >= 1 ? 0 : kDecode.at[3][in[3]]);
    bad |= w;
    o[0] = static_cast<char>(w >> 16);
    if (pad < 2) o[1] = static_cast<char>(w >> 8);
    if (pad < 1) o[2] = static_cast<char>(w);
    ok = (bad & kBad) == 0;
    // On failure the string is left empty.
    return ok ? size : 0;
  });
  return ok;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Each byte becomes two lower-case digits, high nibble first: 0xA7 gives "a7".
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

namespace {

// ASCII white space only; Unicode spaces are not trimmed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
// ASCII letters only, so bytes from 0x80 up compare exactly in equals_ignore_case and pass through
// ascii_lower unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// True for the empty string; false at the first invalid sequence.
bool only_white_space(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    std::size_t n = utf8_sequence(utf8, i, &cp);
    if (n == 0 || !is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

namespace {

// Expects a valid code point; the callers pass only decoded or mapped values.
void append_utf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The characters whose upper case is more than one character (the unconditional entries of Unicode's special
// casing), except U+1F80 to U+1FAF, which follow one rule (see `upper_full`). Sorted by code point.
struct Expansion {
  char32_t from;
  char32_t to[3];
};
// Must stay sorted by `from` for the lower_bound in upper_full; a two-character result leaves a 0
// in its third place, which is skipped.
constexpr Expansion kExpansions[] = {
    {0x00DF, {0x0053, 0x0053}},         {0x0149, {0x02BC, 0x004E}},         {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}},         {0x1E97, {0x0054, 0x0308}},         {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}},         {0x1E9A, {0x0041, 0x02BE}},         {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1FB2, {0x1FBA, 0x0399}},         {0x1FB3, {0x0391, 0x0399}},         {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}},         {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}},         {0x1FC3, {0x0397, 0x0399}},         {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}},         {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}},         {0x1FE6, {0x03A5, 0x0342}},         {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}},         {0x1FF3, {0x03A9, 0x0399}},         {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}},         {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}},         {0xFB01, {0x0046, 0x0049}},         {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}},         {0xFB13, {0x0544, 0x0546}},         {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}},         {0xFB16, {0x054E, 0x0546}},         {0xFB17, {0x0544, 0x053D}},
};

void upper_full(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    // Inside ASCII only a to z change.
    append_utf8(cp >= 'a' && cp <= 'z' ? cp - 0x20 : cp, out);
    return;
  }
  // Greek with a subscript iota: each block of 16 (lower and title case alike) becomes the capital of its first
  // eight and a capital iota.
  if (cp >= 0x1F80 && cp <= 0x1FAF) {
    static constexpr char32_t kCapital[] = {0x1F08, 0x1F28, 0x1F68};
    // Example: U+1F81 is in the first block, so it becomes U+1F08 + 1 = U+1F09 followed by U+0399;
    // U+1F89 maps the same way.
    append_utf8(kCapital[(cp - 0x1F80) / 16] + (cp & 7), out);
    append_utf8(0x0399, out);
    return;
  }
  auto it = std::lower_bound(std::begin(kExpansions), std::end(kExpansions), cp,
                             [](const Expansion& e, char32_t c) { return e.from < c; });
  if (it != std::end(kExpansions) && it->from == cp) {
    for (char32_t c : it->to) {
      if (c != 0) append_utf8(c, out);
    }
    return;
  }
  // Every other character maps to at most one: the simple mapping of the UTF-8 locale's case table, read without
  // touching the process's own locale.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8 != static_cast<locale_t>(nullptr)) cp = static_cast<char32_t>(::towupper_l(static_cast<wint_t>(cp), utf8));
  append_utf8(cp, out);
}

}  // namespace

std::string upper_first(std::string_view utf8) {
  if (utf8.empty()) return {};
  char32_t cp = 0;
  std::size_t n = utf8_sequence(utf8, 0, &cp);
  // Only the first character changes; "ßx" becomes "SSx", and the rest is copied as it is.
  if (n == 0) return std::string(utf8);  // not a character: nothing to upper-case
  std::string out;
  upper_full(cp, out);
  out.append(utf8.substr(n));
  return out;
}

}  // namespace base
