// Field value decoders, quantized floats and the conversions of property values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "demo_parser/entity/decoder.hpp"
#include "support/demo_writer/demo_writer.hpp"

namespace demo_parser::entity {
namespace {

using K = FieldDecoder::Kind;
using demo_writer::BitWriter;

// Fills FieldProperties in the aggregate's own order (flags, bits, low, high, encoder), which
// differs from this helper's parameter order; by default there is no range, no flags and no
// encoder.
FieldProperties props(uint32_t bits, float low = 0, float high = 0, uint32_t flags = 0,
                      std::optional<FieldEncoder> enc = std::nullopt) {
  return FieldProperties{flags, bits, low, high, enc};
}

// Pairs a decoded value with the number of bits the decoder consumed, so each case pins both the
// result and the exact read width.
struct Decoded {
  FieldValue value;
  uint64_t bits_read;
};

// Consumption is the drop in bits_left across one decode call on a fresh reader positioned at bit
// 0 of the bytes.
Decoded decode(const FieldDecoder& d, const std::string& bytes) {
  stream::SliceReader r(bytes);
  const uint64_t before = r.bits_left();
  FieldValue v = d.decode(r);
  return {v, before - r.bits_left()};
}

TEST(FieldDecoders, EachKindOverCraftedBytes) {
  // Each case names a decoder, the bytes it reads, the expected debug text and the exact bit count
  // it must consume; any bytes beyond that count stay unread.
  struct Case {
    const char* name;
    FieldDecoder decoder;
    std::string bytes;
    std::string debug;
    uint64_t bits;
  };
  const std::optional<FieldEncoder> none;
  // Widths carry much of the check: the string stops after its terminator (24 bits) and leaves the
  // last byte unread, the narrowed unsigned8 varint still consumes both bytes, the QAngle coord
  // case reads 3 presence bits plus one coord, and the precise case reads two 20-bit components
  // where raw 2^18 of 2^20 is 90 degrees and 2^19 is 180. The 4-bit rune time takes raw 1 as a
  // float bit pattern, the smallest subnormal, and the vector4 case shows float rounding at
  // 3.0000002.
  const Case cases[] = {
      {"bool", FieldDecoder::of(K::Boolean), "\x01", "Boolean(true)", 1},
      {"string", FieldDecoder::of(K::String), std::string("ab\0x", 4), "String(\"ab\")", 24},
      {"binary lossy", FieldDecoder::of(K::Binary), "\x02\xFF" "a", "String(\"\xEF\xBF\xBD" "a\")", 24},
      {"signed8 fixed8", FieldDecoder::of(K::Signed8, props(0, 0, 0, 0, FieldEncoder::Fixed8)), "\xFF", "Signed8(-1)", 8},
      {"signed8 varint", FieldDecoder::of(K::Signed8), "\x03", "Signed8(-2)", 8},
      {"signed16", FieldDecoder::of(K::Signed16), "\xFF\xFF\x03", "Signed16(-32768)", 24},
      {"signed32 high bit", FieldDecoder::of(K::Signed32), "\xFE\xFF\xFF\xFF\x0F", "Signed32(-1)", 40},
      {"signed32", FieldDecoder::of(K::Signed32), "\x03", "Signed32(-2)", 8},
      {"unsigned8 cut", FieldDecoder::of(K::Unsigned8), "\xAC\x02", "Unsigned8(44)", 16},
      {"unsigned8 fixed8", FieldDecoder::of(K::Unsigned8, props(0, 0, 0, 0, FieldEncoder::Fixed8)), "\xAC",
       "Unsigned8(172)", 8},
      {"unsigned16", FieldDecoder::of(K::Unsigned16), "\xFF\xFF\x07", "Unsigned16(65535)", 24},
      {"unsigned32", FieldDecoder::of(K::Unsigned32), "\x07", "Unsigned32(7)", 8},
      {"unsigned64 varint", FieldDecoder::of(K::Unsigned64), "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01",
       "Unsigned64(18446744073709551615)", 80},
      {"unsigned64 fixed64", FieldDecoder::of(K::Unsigned64, props(0, 0, 0, 0, FieldEncoder::Fixed64)),
       std::string("\x01\x00\x00\x00\x00\x00\x00\x80", 8), "Unsigned64(9223372036854775809)", 64},
      {"simtime", FieldDecoder::of(K::Float32, props(0, 0, 0, 0, FieldEncoder::SimTime)), "\x1E", "Float(1.0)", 8},
      {"float 32 bits", FieldDecoder::of(K::Float32, props(32)), std::string("\x00\x00\x80\x3F", 4), "Float(1.0)", 32},
      {"coord", FieldDecoder::of(K::Float32, props(0, 0, 0, 0, FieldEncoder::Coord)),
       BitWriter().coord(-2.5f).finish(), "Float(-2.5)", 22},
      {"runetime", FieldDecoder::of(K::Float32, props(4, 0, 0, 0, FieldEncoder::RuneTime)), "\x01",
       "Float(1e-45)", 4},
      {"game mode rules", FieldDecoder::of(K::GameModeRules), BitWriter().bits(1, 1).bits(0x10, 6).bits(0, 4).finish(),
       "Boolean(true)", 11},
      {"pitch yaw", FieldDecoder::of(K::QAngle, props(8, 0, 0, 0, FieldEncoder::QAnglePitchYaw)), "\x40\x80",
       "Vector3D([90.0, 180.0, 0.0])", 16},
      {"qangle coords", FieldDecoder::of(K::QAngle, props(0)), BitWriter().bits(0b010, 3).coord(3.0f).finish(),
       "Vector3D([0.0, 3.0, 0.0])", 3 + 17},
      {"qangle floats", FieldDecoder::of(K::QAngle, props(32)),
       BitWriter().f32(1.5f).f32(-2.0f).f32(0.25f).finish(), "Vector3D([1.5, -2.0, 0.25])", 96},
      {"qangle 10 bits", FieldDecoder::of(K::QAngle, props(10)),
       BitWriter().bits(256, 10).bits(512, 10).bits(0, 10).finish(), "Vector3D([90.0, 180.0, 0.0])", 30},
      {"qangle precise", FieldDecoder::of(K::QAngle, props(20, 0, 0, 0, FieldEncoder::QAnglePrecise)),
       BitWriter().bits(0b101, 3).bits(1u << 18, 20).bits(1u << 19, 20).finish(), "Vector3D([90.0, 0.0, 180.0])",
       43},
      {"vector coords", FieldDecoder::of(K::Vector, props(0, 0, 0, 0, FieldEncoder::Coord), 3),
       BitWriter().coord(1.0f).coord(0.0f).coord(-4.5f).finish(), "Vector3D([1.0, 0.0, -4.5])", 17 + 2 + 22},
      {"vector normal", FieldDecoder::of(K::Vector, props(0, 0, 0, 0, FieldEncoder::Normal), 3), std::string(1, '\0'),
       "Vector3D([0.0, 0.0, 1.0])", 3},
      {"vector2", FieldDecoder::of(K::Vector, props(32), 2), BitWriter().f32(1.0f).f32(2.0f).finish(),
       "Vector2D([1.0, 2.0])", 64},
      {"vector4 quantized", FieldDecoder::of(K::Vector, props(8, 0.0f, 255.0f), 4), "\x01\x02\x03\x04",
       "Vector4D([1.0, 2.0, 3.0000002, 4.0])", 32},
  };
  // Every case gets its own reader, so one case's consumption cannot shift the next; the name is
  // streamed into both checks to identify the failing row.
  for (const auto& c : cases) {
    const Decoded d = decode(c.decoder, c.bytes);
    EXPECT_EQ(d.value.debug_text(), c.debug) << c.name;
    EXPECT_EQ(d.bits_read, c.bits) << c.name;
  }
}

TEST(FieldDecoders, FromFieldByBaseTypeName) {
  // A base type name with an optional encoder, plus the kind and dimension from_field must pick;
  // dimension is nonzero only for the Vector kinds, with 2, 3 or 4 components.
  struct Case {
    const char* base;
    std::optional<FieldEncoder> enc;
    K kind;
    uint8_t dim;
  };
  // Several names share one kind, and the two CHandle rows show that the encoder changes the pick:
  // with Fixed8 the result is Unsigned8 instead of Unsigned32.
  const Case cases[] = {
      {"bool", {}, K::Boolean, 0},          {"CBodyComponent", {}, K::Boolean, 0},
      {"CPhysicsComponent", {}, K::Boolean, 0}, {"char", {}, K::String, 0},
      {"CUtlSymbolLarge", {}, K::String, 0}, {"CGlobalSymbol", {}, K::String, 0},
      {"CUtlBinaryBlock", {}, K::Binary, 0}, {"int8", {}, K::Signed8, 0},
      {"int16", {}, K::Signed16, 0},        {"int32", {}, K::Signed32, 0},
      {"uint8", {}, K::Unsigned8, 0},       {"BloodType", {}, K::Unsigned8, 0},
      {"uint16", {}, K::Unsigned16, 0},     {"uint64", {}, K::Unsigned64, 0},
      {"CStrongHandle", {}, K::Unsigned64, 0}, {"HeroFacetKey_t", {}, K::Unsigned64, 0},
      {"float32", {}, K::Float32, 0},       {"GameTime_t", {}, K::Float32, 0},
      {"CNetworkedQuantizedFloat", {}, K::QuantizedFloat, 0}, {"Vector", {}, K::Vector, 3},
      {"VectorWS", {}, K::Vector, 3},       {"Vector2D", {}, K::Vector, 2},
      {"Vector4D", {}, K::Vector, 4},       {"Quaternion", {}, K::Vector, 4},
      {"QAngle", {}, K::QAngle, 0},         {"int64", {}, K::Unsigned32, 0},
      {"CHandle", {}, K::Unsigned32, 0},    {"CHandle", FieldEncoder::Fixed8, K::Unsigned8, 0},
  };
  for (const auto& c : cases) {
    const FieldDecoder d = FieldDecoder::from_field(c.base, props(0, 0, 0, 0, c.enc));
    EXPECT_EQ(d.kind, c.kind) << c.base;
    EXPECT_EQ(d.dimension, c.dim) << c.base;
  }
}

TEST(QuantizedFloat, ConstructionAndFlagAdjustments) {
  {
    // With 8 bits over 0..255 each of the 255 steps is exactly 1, so raw 128 decodes to 128 and no
    // flag adjustment takes place.
    const QuantizedFloatDecoder q(props(8, 0.0f, 255.0f));
    EXPECT_EQ(q.high_low_mul, 1.0f);
    EXPECT_EQ(q.dec_mul, 1.0f / 255.0f);
    EXPECT_EQ(q.flags, 0u);
    const std::string b = "\x80";
    stream::SliceReader r(b);
    EXPECT_EQ(q.decode(r), 128.0f);
  }
  {
    // Encode zero with low 0 becomes round down; high moves down one step; then round down is not needed.
    const QuantizedFloatDecoder q(props(10, 0.0f, 100.0f, 4));
    // The step is 100 / 1024 = 0.09765625, so high drops by one step to 99.90234375 and the flag
    // is then cleared.
    EXPECT_EQ(q.high, 99.90234375f);
    EXPECT_EQ(q.flags, 0u);
    // Raw 1023, the top code, decodes to the lowered high, and only the 10 value bits are read (16
    // − 6 left).
    const std::string b = BitWriter().bits(1023, 10).finish();
    stream::SliceReader r(b);
    EXPECT_FLOAT_EQ(q.decode(r), 99.90234375f);
    EXPECT_EQ(r.bits_left(), 6u);
  }
  {
    // Round up stays (quantize(high) is not high): one flag bit first.
    const QuantizedFloatDecoder q(props(8, -1.0f, 1.0f, 2));
    // Low moves up by one step of 2 / 256 while the round-up flag is kept.
    ASSERT_EQ(q.flags, 2u);
    EXPECT_EQ(q.low, -1.0f + 2.0f / 256.0f);
    // A set flag bit alone yields exactly high and costs one bit; a clear flag bit is followed by
    // the 8 value bits, nine bits in all, and raw 0 gives the adjusted low.
    const std::string b1 = BitWriter().bits(1, 1).finish();
    stream::SliceReader one(b1);
    EXPECT_EQ(q.decode(one), 1.0f);
    EXPECT_EQ(one.bits_left(), 7u);
    const std::string b0 = BitWriter().bits(0, 1).bits(0, 8).finish();
    stream::SliceReader zero(b0);
    EXPECT_EQ(q.decode(zero), q.low);
    EXPECT_EQ(zero.bits_left(), 7u);
  }
  {
    // Encode integers: the bit count grows until 2^b exceeds the range (2^e for e = ceil(log2(span))).
    const QuantizedFloatDecoder q(props(2, 0.0f, 100.0f, 8));
    // A span of 100 gives e = 7 (2^7 = 128), so the 2 requested bits grow to 8 and high becomes 0
    // + 128 − 0.5 = 127.5, with the integer flag kept.
    EXPECT_EQ(q.bit_count, 8u);
    EXPECT_EQ(q.high, 128.0f - 0.5f);
    EXPECT_EQ(q.flags, 8u);
  }
  {
    // Bit count 0, no flags: reads nothing and gives not a number (0 times infinity).
    const FieldDecoder d = FieldDecoder::of(K::Float32, props(0));
    const Decoded v = decode(d, "");
    EXPECT_TRUE(std::isnan(*v.value.get_if<float>()));
    EXPECT_EQ(v.bits_read, 0u);
  }
}

TEST(QuantizedFloat, HostilePropertiesStayDefined) {
  // Bit counts from the file are clamped to 32 (a 32-bit quantized value reads as a plain float), and ranges that
  // are not finite keep their bit count.
  const std::vector<FieldProperties> hostile = {
      props(4000000000u, 0.0f, 1.0f), props(33, 0.0f, 1.0f, 8),
      props(31, -3e38f, 3e38f, 8),    props(12, 0.0f, INFINITY, 8),
      props(12, NAN, 1.0f, 15),       props(0, 0.0f, 0.0f, 15),
      props(31, 1.0f, 1.0f, 8),
  };
  for (const auto& p : hostile) {
    const QuantizedFloatDecoder q(p);
    EXPECT_LE(q.bit_count, 32u);
    // Sixteen bytes give every decode ample input; the loop checks only the clamped width and that
    // decoding returns, whatever value it yields.
    const std::string b(16, '\xA5');
    stream::SliceReader r(b);
    (void)q.decode(r);
  }
  // The clamped 32-bit width reads the four bytes as a plain float, 1.0, rather than as a
  // quantized step.
  const QuantizedFloatDecoder wide(props(4000000000u, 0.0f, 1.0f));
  const std::string one("\x00\x00\x80\x3F", 4);
  stream::SliceReader r(one);
  EXPECT_EQ(wide.decode(r), 1.0f);
  // A QAngle or rune time of a huge bit count reads at most 32 bits per component.
  EXPECT_EQ(decode(FieldDecoder::of(K::QAngle, props(1000)), std::string(12, '\0')).bits_read, 96u);
  EXPECT_EQ(decode(FieldDecoder::of(K::Float32, props(70, 0, 0, 0, FieldEncoder::RuneTime)), std::string(12, '\0')).bits_read, 32u);
}

TEST(FieldValues, Conversions) {
  struct Case {
    FieldValue value;
    std::string u8, u32, u64, text;  // result, or "!" + error source
  };
  // Floats truncate and saturate into the target, for example 300.7 → 255 for u8 and 300 for u32,
  // and 1e30 gives each type's maximum; negative and NaN floats give 0. Integers convert only when
  // they fit and otherwise fail with the bare number as source. Strings, booleans and vectors fail
  // with their debug text, and to_string accepts strings alone.
  const Case cases[] = {
      {FieldValue(300.7f), "255", "300", "300", "!Float(300.7)"},
      {FieldValue(-3.5f), "0", "0", "0", "!Float(-3.5)"},
      {FieldValue(NAN), "0", "0", "0", "!Float(NaN)"},
      {FieldValue(1e30f), "255", "4294967295", "18446744073709551615", "!Float(1e30)"},
      {FieldValue(int32_t{-1}), "!-1", "!-1", "!-1", "!Signed32(-1)"},
      {FieldValue(int8_t{5}), "5", "5", "5", "!Signed8(5)"},
      {FieldValue(int16_t{300}), "!300", "300", "300", "!Signed16(300)"},
      {FieldValue(int64_t{5000000000}), "!5000000000", "!5000000000", "5000000000", "!Signed64(5000000000)"},
      {FieldValue(uint8_t{200}), "200", "200", "200", "!Unsigned8(200)"},
      {FieldValue(uint16_t{256}), "!256", "256", "256", "!Unsigned16(256)"},
      {FieldValue(uint32_t{7}), "7", "7", "7", "!Unsigned32(7)"},
      {FieldValue(uint64_t{255}), "255", "255", "255", "!Unsigned64(255)"},
      {FieldValue(uint64_t{1} << 40), "!1099511627776", "!1099511627776", "1099511627776", "!Unsigned64(1099511627776)"},
      {FieldValue(std::string("a\"b")), "!String(\"a\\\"b\")", "!String(\"a\\\"b\")", "!String(\"a\\\"b\")", "a\"b"},
      {FieldValue(true), "!Boolean(true)", "!Boolean(true)", "!Boolean(true)", "!Boolean(true)"},
      {FieldValue(Vector2{1.0f, 2.0f}), "!Vector2D([1.0, 2.0])", "!Vector2D([1.0, 2.0])", "!Vector2D([1.0, 2.0])",
       "!Vector2D([1.0, 2.0])"},
  };
  // Gives one column for both outcomes: a string result as is, a number by std::to_string, or, on
  // error, a check of the target name followed by "!" plus the error source.
  const auto show = [](const auto& r, const char* target) -> std::string {
    if (r) {
      if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) return *r;
      else return std::to_string(*r);
    }
    EXPECT_EQ(r.error().target, target);
    return "!" + r.error().source;
  };
  for (const auto& c : cases) {
    const std::string what = c.value.debug_text();
    EXPECT_EQ(show(c.value.to_u8(), "u8"), c.u8) << what;
    EXPECT_EQ(show(c.value.to_u32(), "u32"), c.u32) << what;
    EXPECT_EQ(show(c.value.to_u64(), "u64"), c.u64) << what;
    EXPECT_EQ(show(c.value.to_string(), "String"), c.text) << what;
  }
  // ParserError::field_value wraps a conversion error into a parser error whose text names both
  // source and target.
  EXPECT_EQ(ParserError::field_value(FieldValue(uint8_t{1}).to_string().error()).text(),
            "Cannot convert Unsigned8(1) into String");
}

TEST(FieldValues, DebugTexts) {
  // Floats print in shortest form with ".0" added when whole (0.1f stays 0.1), and strings escape
  // control characters such as tab as backslash sequences.
  EXPECT_EQ(FieldValue(Vector3{0.0f, 90.0f, 0.0f}).debug_text(), "Vector3D([0.0, 90.0, 0.0])");
  EXPECT_EQ(FieldValue(-0.5f).debug_text(), "Float(-0.5)");
  EXPECT_EQ(FieldValue(0.1f).debug_text(), "Float(0.1)");
  EXPECT_EQ(FieldValue(std::string("tab\there")).debug_text(), "String(\"tab\\there\")");
  EXPECT_EQ(FieldValue(Vector4{1, 2, 3, 4}).debug_text(), "Vector4D([1.0, 2.0, 3.0, 4.0])");
  EXPECT_EQ(FieldValue(int64_t{-9}).debug_text(), "Signed64(-9)");
}

}  // namespace
}  // namespace demo_parser::entity
