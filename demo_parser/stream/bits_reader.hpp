#pragma once
// The bit operations every reader of the demo format shares. Bits are taken least significant bit first; a value of
// n bits has the first bit read as its bit 0. Reads past the end never fail: missing bits read as zero and the
// count of unread bits stays at zero.
//
// The operations are written once over a 64-bit register of pending bits; a concrete reader supplies `top_up()`,
// which adds whole bytes above the valid bits until at least `kServe` bits are valid or its bytes run out, and
// `bits_left()`. Bits above the valid ones are always zero, which is what makes reads past the end read zeros.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "demo_parser/stream/utf8.hpp"

namespace demo_parser::stream {

using Bytes = std::vector<uint8_t>;

// Three floats of a normal or a vector.
using Vec3 = std::array<float, 3>;

inline uint64_t zigzag_decode64(uint64_t v) { return (v >> 1) ^ (0 - (v & 1)); }
inline int32_t zigzag_decode32(uint32_t v) { return static_cast<int32_t>((v >> 1) ^ (0u - (v & 1u))); }

inline uint64_t load_le64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

// The single-precision value nearest to 1/2047, the step of a normal component.
inline constexpr float kNormalStep = static_cast<float>(1.0 / 2047.0);

template <class Derived, uint32_t kServe>
class BitsReader {
  static_assert(kServe >= 32 && kServe <= 56);

 public:
  static constexpr size_t kScratchSize = 512;

  // Unsigned value of n bits; n above 64 reads 64.
  uint64_t read_bits(uint32_t n) {
    if (n <= kServe) [[likely]] {
      if (count_ < n) self().top_up();
      const uint64_t v = reg_ & ((uint64_t{1} << n) - 1);
      consume(n);
      return v;
    }
    if (n > 64) n = 64;
    const uint64_t lo = read_bits(32);
    return lo | (read_bits(n - 32) << 32);
  }

  // The next n bits (n <= kServe) without consuming them; bits past the end read as zero. With `skip_bits` this
  // serves table-driven decoders that look at a fixed window and then take only the bits they used.
  uint64_t peek_bits(uint32_t n) {
    if (count_ < n) self().top_up();
    return reg_ & ((uint64_t{1} << n) - 1);
  }
  void skip_bits(uint32_t n) {
    while (n > kServe) {
      read_bits(kServe);
      n -= kServe;
    }
    if (count_ < n) self().top_up();
    consume(n);
  }

  bool read_bool() {
    if (count_ == 0) [[unlikely]] self().top_up();
    const bool b = (reg_ & 1) != 0;
    consume(1);
    return b;
  }

  uint32_t read_ubit_var() {
    const uint32_t h = static_cast<uint32_t>(read_bits(6));
    switch (h >> 4) {
      case 0:
        return h;
      case 1:
        return (h & 15) | (static_cast<uint32_t>(read_bits(4)) << 4);
      case 2:
        return (h & 15) | (static_cast<uint32_t>(read_bits(8)) << 4);
      default:
        return (h & 15) | (static_cast<uint32_t>(read_bits(28)) << 4);
    }
  }

  uint32_t read_var_u32() {
    uint32_t v = 0;
    for (uint32_t k = 0; k < 5; ++k) {
      const uint32_t b = static_cast<uint32_t>(read_bits(8));
      v |= (b & 0x7F) << (7 * k);
      if (!(b & 0x80)) break;
    }
    return v;
  }

  // No byte limit: a run of continuation bytes ends at the latest where the data does (zeros follow). The shift
  // width wraps at 64 so that overlong numbers stay defined.
  uint64_t read_var_u64() {
    uint64_t v = 0;
    uint32_t shift = 0;
    for (;;) {
      const uint64_t b = read_bits(8);
      v |= (b & 0x7F) << (shift & 63);
      shift += 7;
      if (!(b & 0x80)) return v;
    }
  }

  int32_t read_var_i32() { return zigzag_decode32(read_var_u32()); }

  float read_f32() { return std::bit_cast<float>(static_cast<uint32_t>(read_bits(32))); }

  float read_coord() {
    const bool has_int = read_bool();
    const bool has_frac = read_bool();
    if (!has_int && !has_frac) return 0.0f;
    const bool negative = read_bool();
    float int_part = 0.0f, frac_part = 0.0f;
    if (has_int) int_part = static_cast<float>(read_bits(14) + 1);
    if (has_frac) frac_part = static_cast<float>(read_bits(5)) * 0.03125f;
    const float v = int_part + frac_part;
    return negative ? -v : v;
  }

  float read_normal() {
    const bool negative = read_bool();
    const float v = static_cast<float>(read_bits(11)) * kNormalStep;
    return negative ? -v : v;
  }

  Vec3 read_normal_vec3() {
    const bool has_x = read_bool();
    const bool has_y = read_bool();
    Vec3 v{0.0f, 0.0f, 0.0f};
    if (has_x) v[0] = read_normal();
    if (has_y) v[1] = read_normal();
    const bool negative_z = read_bool();
    const float s = v[0] * v[0] + v[1] * v[1];
    if (s < 1.0f) v[2] = static_cast<float>(std::sqrt(1.0 - static_cast<double>(s)));
    if (negative_z) v[2] = -v[2];
    return v;
  }

  // The raw bytes of a zero-terminated string; the terminator is consumed. A string longer than the 512-byte
  // scratch buffer is cut at 512 bytes and the rest up to its terminator is consumed. The view lives until the next
  // cstring read.
  std::string_view read_cstring_raw() {
    size_t n = 0;
    for (;;) {
      const uint8_t b = static_cast<uint8_t>(read_bits(8));
      if (b == 0) break;
      if (n < kScratchSize) scratch_[n++] = static_cast<char>(b);
    }
    return {scratch_, n};
  }

  // The text of a zero-terminated string, invalid UTF-8 replaced by U+FFFD.
  std::string read_cstring() {
    const std::string_view raw = read_cstring_raw();
    std::string out;
    append_lossy_utf8(out, std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
    return out;
  }
  void read_cstring_into(std::string& out) {
    const std::string_view raw = read_cstring_raw();
    out.clear();
    append_lossy_utf8(out, std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  }

  // Whether the next unread bit starts a byte of the underlying stream.
  bool byte_aligned() const { return (count_ & 7) == 0; }

 protected:
  Derived& self() { return static_cast<Derived&>(*this); }

  void consume(uint32_t n) {  // n <= 56
    reg_ >>= n;
    count_ = count_ >= n ? count_ - n : 0;
  }

  uint64_t reg_ = 0;
  uint32_t count_ = 0;
  char scratch_[kScratchSize];
};

}  // namespace demo_parser::stream
