#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "demo_parser/stream/byte_buffer.hpp"
#include "demo_parser/stream/seekable_reader.hpp"
#include "demo_parser/stream/slice_reader.hpp"
#include "demo_parser/stream/utf8.hpp"

namespace demo_parser::stream {
namespace {

using B = std::vector<uint8_t>;

SeekableReader seekable(B bytes) {
  auto r = SeekableReader::create(std::make_unique<MemorySource>(std::move(bytes)));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Runs the same reads over both readers: their results must agree for identical input.
template <class F>
void both(const B& bytes, F&& check) {
  SliceReader s(bytes);
  check(s);
  SeekableReader k = seekable(bytes);
  check(k);
}

TEST(BitsReader, ReadBitsLsbFirstAcrossBytes) {
  both({0x01, 0x80}, [](auto& r) {
    EXPECT_EQ(r.read_bits(4), 1u);
    EXPECT_EQ(r.read_bits(12), 0x800u);
    EXPECT_EQ(r.bits_left(), 0u);
  });
}

TEST(BitsReader, VarintsAndZigzag) {
  struct Case {
    B bytes;
    uint32_t value;
    uint64_t left_after;
  };
  const Case cases[] = {
      {{0xAC, 0x02}, 300, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4294967295u, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 4294967295u, 8},
      {{0x00}, 0, 0},
  };
  for (const auto& c : cases) {
    both(c.bytes, [&](auto& r) {
      EXPECT_EQ(r.read_var_u32(), c.value);
      EXPECT_EQ(r.bits_left(), c.left_after);
    });
  }
  both({0x03}, [](auto& r) { EXPECT_EQ(r.read_var_i32(), -2); });
  both({0x04}, [](auto& r) { EXPECT_EQ(r.read_var_i32(), 2); });
  both({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, [](auto& r) {
    EXPECT_EQ(r.read_var_u64(), UINT64_MAX);
  });
  // Overlong: twelve continuation bytes wrap the shift width instead of shifting past 63.
  B overlong(12, 0x81);
  overlong.push_back(0x00);
  both(overlong, [](auto& r) {
    (void)r.read_var_u64();
    EXPECT_EQ(r.bits_left(), 0u);
  });
  // Continuation bytes running into the end of the data stop there.
  both({0x80, 0x80}, [](auto& r) { EXPECT_EQ(r.read_var_u64(), 0u); });
}

TEST(BitsReader, UbitVar) {
  // Head 0x25 (low 4 bits 5, selector 2) then 8 bits 0x03 -> 0x35.
  both({0x25 | (0x03 << 6), 0x03 >> 2}, [](auto& r) { EXPECT_EQ(r.read_ubit_var(), 0x35u); });
  both({0x0F}, [](auto& r) { EXPECT_EQ(r.read_ubit_var(), 15u); });
  // Head 0x30 then the 28-bit value 1 -> 16.
  both({0x30 | (1 << 6), 0, 0, 0, 0}, [](auto& r) { EXPECT_EQ(r.read_ubit_var(), 16u); });
  // Head 0x1A then 4 bits 0xF -> 0xFA.
  both({0x1A | (0x3 << 6), 0x3}, [](auto& r) { EXPECT_EQ(r.read_ubit_var(), 0xFAu); });
}

TEST(BitsReader, WideReadsAtEveryBitOffset) {
  B bytes(24);
  std::mt19937_64 rng(7);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  auto bit = [&](size_t i) { return (bytes[i / 8] >> (i % 8)) & 1u; };
  for (uint32_t offset = 0; offset < 64; ++offset) {
    for (uint32_t n : {1u, 7u, 8u, 31u, 32u, 33u, 55u, 56u, 57u, 63u, 64u}) {
      if (offset + n > bytes.size() * 8) continue;
      uint64_t expect = 0;
      for (uint32_t i = 0; i < n; ++i) expect |= static_cast<uint64_t>(bit(offset + i)) << i;
      both(bytes, [&](auto& r) {
        r.read_bits(offset > 56 ? 56 : offset);
        if (offset > 56) r.read_bits(offset - 56);
        EXPECT_EQ(r.read_bits(n), expect) << "offset " << offset << " n " << n;
        EXPECT_EQ(r.bits_left(), bytes.size() * 8 - offset - n);
      });
    }
  }
}

TEST(BitsReader, PeekThenSkip) {
  both({0xA5, 0x3C, 0x01}, [](auto& r) {
    EXPECT_EQ(r.peek_bits(8), 0xA5u);
    EXPECT_EQ(r.peek_bits(12), 0xCA5u);
    r.skip_bits(3);
    EXPECT_EQ(r.peek_bits(8), (0xA5u >> 3) | ((0x3Cu << 5) & 0xFF));
    r.skip_bits(100);  // past the end: stays at zero
    EXPECT_EQ(r.bits_left(), 0u);
    EXPECT_EQ(r.peek_bits(8), 0u);
  });
  both({0x01, 0x00}, [](auto& r) {
    r.skip_bits(15);
    EXPECT_EQ(r.peek_bits(8), 0u);
    EXPECT_EQ(r.bits_left(), 1u);
  });
}

TEST(BitsReader, PastTheEndReadsZeroAndStaysAtZero) {
  both({0xFF}, [](auto& r) {
    EXPECT_EQ(r.read_bits(4), 0xFu);
    EXPECT_EQ(r.read_bits(8), 0xFu);  // four real bits, four zeros
    EXPECT_EQ(r.bits_left(), 0u);
    EXPECT_EQ(r.read_bits(64), 0u);
    EXPECT_FALSE(r.read_bool());
    EXPECT_EQ(r.read_var_u32(), 0u);
    EXPECT_EQ(r.bits_left(), 0u);
  });
  SliceReader empty(B{});
  EXPECT_EQ(empty.bits_left(), 0u);
  EXPECT_EQ(empty.read_bits(8), 0u);
}

TEST(BitsReader, Floats) {
  both({0x00, 0x00, 0xC0, 0x3F}, [](auto& r) { EXPECT_EQ(r.read_f32(), 1.5f); });
  // Coord: both flags clear -> 0.0 after 2 bits.
  both({0x00}, [](auto& r) {
    EXPECT_EQ(r.read_coord(), 0.0f);
    EXPECT_EQ(r.bits_left(), 6u);
  });
  // Integer flag, sign 1, 14 zero bits -> -1.0.
  both({0b101, 0, 0}, [](auto& r) {
    EXPECT_EQ(r.read_coord(), -1.0f);
    EXPECT_EQ(r.bits_left(), 24u - 17u);
  });
  // Both flags, sign 0, integer 2 (-> 3), fraction 16 (-> 0.5): 3.5.
  {
    uint64_t v = 0b011 | (uint64_t{2} << 3) | (uint64_t{16} << 17);
    B bytes = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
    both(bytes, [](auto& r) { EXPECT_EQ(r.read_coord(), 3.5f); });
  }
  // Normal: sign 1, magnitude 2047 -> -(2047 * step).
  both({0xFF, 0x0F}, [](auto& r) { EXPECT_EQ(r.read_normal(), -(2047.0f * kNormalStep)); });
  // Normal vector with both flags and the z sign clear: (0, 0, 1).
  both({0x00}, [](auto& r) {
    EXPECT_EQ(r.read_normal_vec3(), (Vec3{0.0f, 0.0f, 1.0f}));
    EXPECT_EQ(r.bits_left(), 5u);
  });
  // x flag only, x = +1023 steps, z sign set: z = -sqrt(1 - x*x).
  {
    const uint32_t v = 1u | (1023u << 3) | (1u << 14);
    both({uint8_t(v), uint8_t(v >> 8)}, [](auto& r) {
      const Vec3 n = r.read_normal_vec3();
      const float x = 1023.0f * kNormalStep;
      EXPECT_EQ(n[0], x);
      EXPECT_EQ(n[1], 0.0f);
      EXPECT_EQ(n[2], -static_cast<float>(std::sqrt(1.0 - static_cast<double>(x * x))));
    });
  }
}

TEST(BitsReader, Cstrings) {
  both({0x61, 0x62, 0x63, 0x00, 0x78}, [](auto& r) {
    EXPECT_EQ(r.read_cstring(), "abc");
    EXPECT_EQ(r.read_bits(8), 0x78u);
  });
  both({0xFF, 0x00}, [](auto& r) { EXPECT_EQ(r.read_cstring(), "\xEF\xBF\xBD"); });
  // Longer than the scratch buffer: cut at 512 bytes, consumed through the terminator.
  B longer(700, 'a');
  longer.push_back(0);
  longer.push_back('z');
  both(longer, [](auto& r) {
    EXPECT_EQ(r.read_cstring().size(), 512u);
    EXPECT_EQ(r.read_bits(8), uint64_t('z'));
  });
  // Unterminated at the end: the missing terminator reads as zero.
  both({'h', 'i'}, [](auto& r) {
    EXPECT_EQ(r.read_cstring(), "hi");
    EXPECT_EQ(r.bits_left(), 0u);
  });
}

TEST(BitsReader, BytesAlignedAndUnaligned) {
  both({0xAB, 0xCD}, [](auto& r) { EXPECT_EQ(r.read_bits_as_bytes(12), (B{0xAB, 0x0D})); });
  B bytes(40);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 1);
  for (uint32_t skip = 0; skip < 16; ++skip) {
    both(bytes, [&](auto& r) {
      r.read_bits(skip);
      const B got = r.read_bytes(20);
      ASSERT_EQ(got.size(), 20u);
      for (size_t i = 0; i < 20; ++i) {
        const size_t bit = skip + 8 * i;
        const uint32_t lo = bytes[bit / 8] >> (bit % 8);
        const uint32_t hi = bit % 8 ? bytes[bit / 8 + 1] << (8 - bit % 8) : 0;
        EXPECT_EQ(got[i], static_cast<uint8_t>(lo | hi)) << "skip " << skip << " byte " << i;
      }
      EXPECT_EQ(r.bits_left(), bytes.size() * 8 - skip - 160);
      // The reads after a byte run continue at the right bit.
      const size_t bit = skip + 160;
      EXPECT_EQ(r.read_bits(1), (bytes[bit / 8] >> (bit % 8)) & 1u);
    });
  }
}

TEST(SliceReader, ByteRunThatIsNotAllThereConsumesNothing) {
  const B bytes = {1, 2, 3};
  SliceReader r(bytes);
  r.read_bits(4);
  ByteBuffer scratch;
  const ByteRun run = r.read_bytes_view(4, scratch);
  EXPECT_FALSE(run.complete);
  EXPECT_EQ(run.bytes.size(), 2u);  // what is there, never the declared size
  EXPECT_EQ(r.bits_left(), 20u);
  // A declared size of 4 GiB allocates nothing of that size.
  const ByteRun huge = r.read_bytes_view(uint64_t{1} << 32, scratch);
  EXPECT_FALSE(huge.complete);
  EXPECT_LE(scratch.capacity(), 256u);
  // Aligned runs are views of the data itself.
  SliceReader a(bytes);
  a.read_bits(8);
  const ByteRun view = a.read_bytes_view(2, scratch);
  EXPECT_TRUE(view.complete);
  EXPECT_EQ(view.bytes.data(), bytes.data() + 1);
  EXPECT_EQ(a.bits_left(), 0u);
  // The empty string: three requested bytes are not there.
  SliceReader empty(B{});
  EXPECT_TRUE(empty.read_bytes(3).empty());
  EXPECT_EQ(empty.read_bits_as_bytes(3 * 8 + 2), (B{0}));
}

TEST(ByteBuffer, ZeroedGrowthIsZeroWhetherOrNotTheMemoryIsReused) {
  ByteBuffer b;
  const uint8_t junk[] = {9, 9, 9, 9, 9, 9};
  b.append(junk, sizeof junk);
  // Within the capacity: the bytes left over from before must read as zero.
  b.resize(1);
  b.resize_zeroed(5);
  EXPECT_EQ(B(b.view().begin(), b.view().end()), (B{9, 0, 0, 0, 0}));
  // Past the capacity: the kept bytes move along, the new ones are zero.
  b.resize_zeroed(3 << 20);
  ASSERT_EQ(b.size(), size_t{3} << 20);
  EXPECT_EQ(b.data()[0], 9);
  EXPECT_EQ(std::count(b.data() + 1, b.data() + b.size(), 0), static_cast<std::ptrdiff_t>(b.size() - 1));
  b.resize_zeroed(2);
  EXPECT_EQ(b.size(), 2u);
}

TEST(SeekableReader, BufferBookkeeping) {
  SeekableReader r = seekable(B(10, 0x11));
  EXPECT_EQ(r.buffer_filled(), 10u);
  EXPECT_EQ(r.register_bits(), 64u);
  r.read_bits(40);
  r.read_bits(40);
  EXPECT_EQ(r.bits_left(), 0u);
  EXPECT_EQ(r.read_bits(8), 0u);
}

TEST(SeekableReader, RefillKeepsUnreadTail) {
  B bytes(200000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i % 251);
  SeekableReader r = seekable(bytes);
  ASSERT_EQ(r.buffer_filled(), 65536u);
  ByteBuffer out;
  // 30000 bytes consumed (some through the register): below half, nothing happens.
  r.read_bytes_into(out, 30000);
  const size_t pos = r.buffer_position();
  auto none = r.refill_internal_buffer();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(r.buffer_position(), pos);
  // Past half: the tail moves to the front and the source fills the rest.
  r.read_bytes_into(out, 10000);
  const size_t tail = 65536 - r.buffer_position();
  auto got = r.refill_internal_buffer();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 65536 - tail);
  EXPECT_EQ(r.buffer_position(), 0u);
  EXPECT_EQ(r.buffer_filled(), 65536u);
  // Reading everything back gives the source bytes in order, across refills.
  ByteBuffer rest;
  const uint64_t n = r.read_bytes_into(rest, 1u << 20);
  EXPECT_EQ(n, 200000u - 40000u);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(rest.data()[i], bytes[40000 + i]) << i;
}

TEST(SeekableReader, SeekAndShortSource) {
  B bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  SeekableReader r = seekable(bytes);
  r.read_bits(3);
  r.seek(50);
  EXPECT_EQ(r.read_bits(8), 50u);
  EXPECT_EQ(r.bits_left(), 49u * 8);
  ByteBuffer out;
  EXPECT_EQ(r.read_bytes_into(out, 1000), 49u);  // the source ends first: only what is there
  EXPECT_EQ(out.size(), 49u);
  r.seek(1000);  // beyond the end: nothing to read
  EXPECT_EQ(r.bits_left(), 0u);
}

TEST(SeekableReader, ByteViewsMatchTheSourceAcrossRefills) {
  B bytes(300000);
  std::mt19937 rng(3);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  SeekableReader r = seekable(bytes);
  ByteBuffer scratch;
  size_t pos = 0;
  while (pos + 9000 < bytes.size()) {
    // A byte read through the register first, as a command header is, then a run.
    EXPECT_EQ(r.read_bits(8), bytes[pos]);
    ++pos;
    const size_t n = rng() % 9000;
    const auto view = r.read_bytes_view(n, scratch);
    ASSERT_EQ(view.size(), n);
    ASSERT_TRUE(std::equal(view.begin(), view.end(), bytes.begin() + static_cast<std::ptrdiff_t>(pos))) << pos;
    pos += n;
  }
  // Unaligned runs are assembled.
  r.read_bits(3);
  const auto odd = r.read_bytes_view(2, scratch);
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0], static_cast<uint8_t>((bytes[pos] >> 3) | (bytes[pos + 1] << 5)));
}

class FailingSource : public ByteSource {
 public:
  expected<size_t, std::string> read(std::span<uint8_t>) override { return unexpected(std::string("boom")); }
  expected<void, std::string> seek(uint64_t) override { return unexpected(std::string("no")); }
};

TEST(SeekableReader, FirstReadFailureIsTheError) {
  auto r = SeekableReader::create(std::make_unique<FailingSource>());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "boom");
}

TEST(Utf8, ValidityAndLossyConversion) {
  EXPECT_TRUE(valid_utf8(std::string_view("plain ascii text, long enough")));
  EXPECT_TRUE(valid_utf8(std::string_view("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")));
  for (std::string_view bad : {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80", "\xFF"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  // Each maximal invalid subpart becomes one replacement character.
  EXPECT_EQ(lossy_utf8(std::string_view("a\xE2\x82z")), "a\xEF\xBF\xBDz");
  EXPECT_EQ(lossy_utf8(std::string_view("\xF0\x80\x80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8(std::string_view("ok\xC3\xA9")), "ok\xC3\xA9");
}

}  // namespace
}  // namespace demo_parser::stream
