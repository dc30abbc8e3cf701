/*
 * Checks UTF-8 and converts bytes to text with U+FFFD replacements, both driven by
 * sequence_length, which measures one multi-byte sequence from its lead byte and, when it is
 * malformed, how many bytes form the part to replace. ASCII bytes are passed over without it,
 * eight at a time where possible.
 */
#include "demo_parser/stream/utf8.hpp"

#include <cstring>

namespace demo_parser::stream {
namespace {

// Length of the well-formed sequence starting at p (at most `left` bytes), or 0 with `bad` set to the length of
// the maximal subpart that has to be replaced.
size_t sequence_length(const uint8_t* p, size_t left, size_t& bad) {
  const uint8_t b = p[0];
  size_t need;
  // lo and hi bound only the second byte: E0 and F0 raise lo to reject overlong forms, ED lowers
  // hi to reject surrogates, and F4 lowers hi to stop above U+10FFFF.
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < need; ++i) {
    if (i >= left) break;
    const uint8_t c = p[i];
    const uint8_t l = i == 1 ? lo : 0x80;
    const uint8_t h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) break;
  }
  if (i == need) return need;
  // E2 82 41 stops at i = 2, so bad is 2: one U+FFFD replaces E2 82 and 41 is read again as ASCII.
  bad = i;
  return 0;
}

bool ascii8(const uint8_t* p) {
  uint64_t w;
  // memcpy allows any alignment of p.
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ull) == 0;
}

}  // namespace

bool valid_utf8(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left) {
    if (left >= 8 && ascii8(p)) {
      p += 8;
      left -= 8;
      continue;
    }
    if (*p < 0x80) {
      ++p;
      --left;
      continue;
    }
    size_t bad = 0;
    const size_t n = sequence_length(p, left, bad);
    if (n == 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

void append_lossy_utf8(std::string& out, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  out.reserve(out.size() + left);
  while (left) {
    const uint8_t* run = p;
    while (left && *p < 0x80) {
      ++p;
      --left;
    }
    while (left) {
      if (*p < 0x80) {
        ++p;
        --left;
        continue;
      }
      size_t bad = 0;
      const size_t n = sequence_length(p, left, bad);
      if (n == 0) break;
      p += n;
      left -= n;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (!left) break;
    size_t bad = 0;
    // Called again only to learn bad, the length to skip; bad is at least 1, so the loop always
    // advances.
    sequence_length(p, left, bad);
    out.append("\xEF\xBF\xBD");
    p += bad;
    left -= bad;
  }
}

}  // namespace demo_parser::stream
