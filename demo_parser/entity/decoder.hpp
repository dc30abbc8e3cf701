#pragma once
// Field value decoders: how one value of a field is read from entity data, chosen per field from its type name and
// its encoding properties when the serializers are built.
#include <cstdint>
#include <optional>
#include <string_view>

#include "demo_parser/entity/field_value.hpp"
#include "demo_parser/stream/slice_reader.hpp"

namespace demo_parser::entity {

// Numbers are fixed: they are part of the field model's identity.
enum class FieldEncoder : uint8_t {
  Coord = 0,
  SimTime = 1,
  RuneTime = 2,
  Normal = 3,
  Fixed8 = 4,
  Fixed64 = 5,
  QAnglePitchYaw = 6,
  QAnglePrecise = 7,
};

struct FieldProperties {
  uint32_t encode_flags = 0;
  uint32_t bit_count = 0;
  float low_value = 0.0f;
  float high_value = 0.0f;
  std::optional<FieldEncoder> encoder;
};

// Bit counts from the file serve as shift widths; nothing wider than a 32-bit value is ever read for one value.
inline uint32_t clamp_bits(uint32_t n) { return n > 32 ? 32 : n; }

class QuantizedFloatDecoder {
 public:
  static constexpr uint32_t kRoundDown = 1, kRoundUp = 2, kEncodeZero = 4, kEncodeIntegers = 8;

  QuantizedFloatDecoder() = default;
  // QuantizedFloatDecoder::new
  explicit QuantizedFloatDecoder(const FieldProperties& p);

  [[gnu::always_inline]] float decode(stream::SliceReader& r) const {
    if (bit_count == 32) return r.read_f32();
    if ((flags & kRoundDown) && r.read_bool()) return low;
    if ((flags & kRoundUp) && r.read_bool()) return high;
    if ((flags & kEncodeZero) && r.read_bool()) return 0.0f;
    const float u = static_cast<float>(r.read_bits(bit_count));
    return low + ((high - low) * u) * dec_mul;
  }

  uint32_t bit_count = 0;
  float low = 0.0f;
  float high = 0.0f;
  float high_low_mul = 0.0f;
  float dec_mul = 0.0f;
  uint32_t flags = 0;

 private:
  float quantize(float v) const;
};

struct FieldDecoder {
  enum class Kind : uint8_t {
    Boolean,
    String,
    Binary,
    Signed8,
    Signed16,
    Signed32,
    Unsigned8,
    Unsigned16,
    Unsigned32,
    Vector,
    Unsigned64,
    Float32,
    QuantizedFloat,
    QAngle,
    GameModeRules,
  };

  Kind kind = Kind::Unsigned32;
  uint8_t dimension = 0;  // Vector: 2, 3 or 4
  FieldProperties props;
  // QuantizedFloat; also Float32 and Vector components read through a quantized decoder, built once here because
  // construction depends only on the properties.
  QuantizedFloatDecoder quantized;

  static FieldDecoder of(Kind k, const FieldProperties& p = {}, uint8_t dimension = 0);
  // FieldDecoder::from_field: by exact base type name.
  static FieldDecoder from_field(std::string_view base, const FieldProperties& p);

  FieldValue decode(stream::SliceReader& r) const {
    FieldValue v;
    decode_into(r, v);
    return v;
  }
  // Decodes into `out`, reusing its text buffer when it already holds a text.
  void decode_into(stream::SliceReader& r, FieldValue& out) const;

 private:
  float read_float(stream::SliceReader& r) const;
  Vector3 read_qangle(stream::SliceReader& r) const;
};

}  // namespace demo_parser::entity
