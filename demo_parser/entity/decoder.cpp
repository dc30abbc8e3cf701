/*
 * Builds and applies the per-field value decoders. from_field picks a kind from the exact base
 * type name; of stores it and, for the three float-bearing kinds, builds a QuantizedFloatDecoder
 * from the same properties. The quantized constructor normalises the flags and the range first,
 * then derives the encode and decode multipliers. Last, it drops any special-value flag whose
 * value the plain grid already reproduces. decode_into dispatches on the kind and reads from a
 * SliceReader; float kinds go through read_float, which tries fixed encoders before the quantized
 * path.
 */
#include "demo_parser/entity/decoder.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "demo_parser/stream/utf8.hpp"

namespace demo_parser::entity {

namespace {

// (v - low) * mul truncated toward zero into 32 bits: negative or not a number gives 0, too large the maximum.
uint32_t to_steps(float x) {
  // Written as a negated comparison so that NaN, which fails every comparison, also gives 0.
  if (!(x > 0.0f)) return 0;
  // 4294967296 is 2^32. A float-to-integer cast is defined only for values the target can hold.
  if (x >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(x);
}

}  // namespace

QuantizedFloatDecoder::QuantizedFloatDecoder(const FieldProperties& p) {
  bit_count = clamp_bits(p.bit_count);
  low = p.low_value;
  high = p.high_value;
  flags = p.encode_flags;
  // Kept in 64 bits so that a range search ending at 32 bits still has its step count.
  uint64_t steps = uint64_t{1} << (bit_count % 32);

  if (flags != 0) {
    // Zero is dropped as a special value when rounding already pins that end of the range to zero.
    if ((low == 0.0f && (flags & kRoundDown)) || (high == 0.0f && (flags & kRoundUp))) flags &= ~kEncodeZero;
    // A zero low end becomes round-down, which signals the same value through the low flag.
    if ((flags & kEncodeZero) && low == 0.0f) {
      flags |= kRoundDown;
      flags &= ~kEncodeZero;
    }
    if ((flags & kEncodeZero) && high == 0.0f) {
      flags |= kRoundUp;
      flags &= ~kEncodeZero;
    }
    // Zero outside the range is never encoded.
    if (low > 0.0f || high < 0.0f) flags &= ~kEncodeZero;
    // Integer encoding overrides all three rounding and zero flags.
    if (flags & kEncodeIntegers) flags &= ~(kRoundDown | kRoundUp | kEncodeZero);
    // One grid step. For low 0, high 10 and 4 bits: steps 16, offset 0.625, and round-down moves
    // high to 9.375.
    const float offset = (high - low) / static_cast<float>(static_cast<uint32_t>(steps));
    if (flags & kRoundDown) {
      high = high - offset;
    } else if (flags & kRoundUp) {
      low = low + offset;
    }
    if (flags & kEncodeIntegers) {
      const float delta = std::max(high - low, 1.0f);
      // A range that is not a finite number has no bit count to grow to: the counts stay as they are.
      if (std::isfinite(delta)) {
        // Worked case: low 0, high 100, 5 bits. log2(100) ≈ 6.64, so e = 7 and range = 128. want =
        // 8, so the bit count grows to 8 and steps to 256. high becomes 128 - 0.5 = 127.5.
        const float e = std::ceil(std::log2(delta));
        const float range = std::exp2(e);
        if (std::isfinite(range)) {
        // Smallest b >= bit_count with 2^b > 2^e is max(bit_count, e + 1); no value is wider than 32 bits.
        const uint64_t want = static_cast<uint64_t>(e) + 1;
        const uint32_t b = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(bit_count, want), 32));
        if (b > bit_count) {
          bit_count = b;
          steps = uint64_t{1} << b;
        }
        high = (low + range) - (range / static_cast<float>(steps));
        }
      }
    }
  }

  const float span = high - low;
  // The largest raw value, for example 1023 for 10 bits. At 32 bits the fixed value 4294967294 is
  // used.
  const uint64_t max = bit_count == 32 ? 4294967294ull : (uint64_t{1} << bit_count) - 1;
  const float maxf = static_cast<float>(max);
  // A zero-width range uses maxf as its multiplier.
  const float base = span == 0.0f ? maxf / 1.0f : maxf / span;
  // The product is checked in float and again in double, because float rounding can hide a product
  // that is really above max.
  const auto exceeds = [&](float mul) {
    return span * mul > maxf || static_cast<double>(span) * static_cast<double>(mul) > static_cast<double>(max);
  };
  high_low_mul = base;
  // The factors are tried in order, and the first that fits is kept. If none fits, 0.7 is used
  // without a further check.
  if (exceeds(high_low_mul)) {
    high_low_mul = base * 0.7f;
    for (float f : {0.9999f, 0.99f, 0.9f, 0.8f}) {
      if (!exceeds(base * f)) {
        high_low_mul = base * f;
        break;
      }
    }
  }
  // For 1024 steps this is 1/1023, so the raw value 1023 decodes exactly to high.
  dec_mul = 1.0f / static_cast<float>(static_cast<uint32_t>(steps - 1));

  // This must run after the multipliers are set, because quantize uses them. Dropping a flag
  // removes the extra bool that decode would otherwise read for it.
  if ((flags & kRoundDown) && quantize(low) == low) flags &= ~kRoundDown;
  if ((flags & kRoundUp) && quantize(high) == high) flags &= ~kRoundUp;
  if ((flags & kEncodeZero) && quantize(0.0f) == 0.0f) flags &= ~kEncodeZero;
}

// Clamps to the range, maps to a step index, and maps back to a value. It is used only by the
// constructor's flag checks.
float QuantizedFloatDecoder::quantize(float v) const {
  if (v < low) return low;
  if (v > high) return high;
  const uint32_t u = to_steps((v - low) * high_low_mul);
  return low + dec_mul * ((high - low) * static_cast<float>(u));
}

// Other kinds keep a default quantized decoder that is never read.
FieldDecoder FieldDecoder::of(Kind k, const FieldProperties& p, uint8_t dimension) {
  FieldDecoder d;
  d.kind = k;
  d.props = p;
  d.dimension = dimension;
  if (k == Kind::QuantizedFloat || k == Kind::Float32 || k == Kind::Vector) d.quantized = QuantizedFloatDecoder(p);
  return d;
}

// Names must match exactly. Any unlisted name becomes Unsigned8 under the Fixed8 encoder,
// otherwise Unsigned32.
FieldDecoder FieldDecoder::from_field(std::string_view base, const FieldProperties& p) {
  using K = Kind;
  if (base == "bool" || base == "CBodyComponent" || base == "CRenderComponent" || base == "CPhysicsComponent")
    return of(K::Boolean, p);
  if (base == "char" || base == "CUtlString" || base == "CUtlSymbolLarge" || base == "CGlobalSymbol")
    return of(K::String, p);
  if (base == "CUtlBinaryBlock") return of(K::Binary, p);
  if (base == "int8") return of(K::Signed8, p);
  if (base == "int16") return of(K::Signed16, p);
  if (base == "int32") return of(K::Signed32, p);
  if (base == "uint8" || base == "BloodType") return of(K::Unsigned8, p);
  if (base == "uint16") return of(K::Unsigned16, p);
  if (base == "uint64" || base == "ResourceId_t" || base == "CStrongHandle" || base == "HeroFacetKey_t")
    return of(K::Unsigned64, p);
  if (base == "float32" || base == "GameTime_t") return of(K::Float32, p);
  if (base == "CNetworkedQuantizedFloat") return of(K::QuantizedFloat, p);
  if (base == "Vector" || base == "VectorWS") return of(K::Vector, p, 3);
  if (base == "Vector2D") return of(K::Vector, p, 2);
  if (base == "Vector4D" || base == "Quaternion") return of(K::Vector, p, 4);
  if (base == "QAngle") return of(K::QAngle, p);
  return of(p.encoder == FieldEncoder::Fixed8 ? K::Unsigned8 : K::Unsigned32, p);
}

float FieldDecoder::read_float(stream::SliceReader& r) const {
  if (props.encoder) {
    switch (*props.encoder) {
      case FieldEncoder::Coord:
        return r.read_coord();
      case FieldEncoder::SimTime:
        // Ticks at 30 per second: a varint of 90 gives 3.0.
        return static_cast<float>(r.read_var_u32()) / 30.0f;
      case FieldEncoder::RuneTime:
        // The raw bits are reinterpreted as a float, not scaled.
        return std::bit_cast<float>(static_cast<uint32_t>(r.read_bits(clamp_bits(props.bit_count))));
      default:
        break;
    }
  }
  if (props.bit_count == 32) return r.read_f32();
  return quantized.decode(r);
}

namespace {

// Maps n bits onto [0, 360). For n = 8, the raw value 64 gives 64 × 360 / 256 = 90.
float angle(stream::SliceReader& r, uint32_t n) {
  n = clamp_bits(n);
  return static_cast<float>(r.read_bits(n)) * 360.0f / static_cast<float>(uint64_t{1} << n);
}

}  // namespace

Vector3 FieldDecoder::read_qangle(stream::SliceReader& r) const {
  const uint32_t bits = props.bit_count;
  if (props.encoder == FieldEncoder::QAnglePitchYaw) {
    const float pitch = angle(r, bits);
    const float yaw = angle(r, bits);
    return {pitch, yaw, 0.0f};
  }
  Vector3 v{0.0f, 0.0f, 0.0f};
  if (props.encoder == FieldEncoder::QAnglePrecise && bits != 32) {
    // Each component has a presence bit, read before any value. Components that are absent stay 0.
    const bool f[3] = {r.read_bool(), r.read_bool(), r.read_bool()};
    for (int i = 0; i < 3; ++i)
      if (f[i]) v[i] = static_cast<float>(static_cast<uint32_t>(r.read_bits(20)) * 360u) / 1048576.0f;
    return v;
  }
  if (bits == 0) {
    const bool f[3] = {r.read_bool(), r.read_bool(), r.read_bool()};
    for (int i = 0; i < 3; ++i)
      if (f[i]) v[i] = r.read_coord();
    return v;
  }
  if (bits == 32) {
    for (int i = 0; i < 3; ++i) v[i] = r.read_f32();
    return v;
  }
  for (int i = 0; i < 3; ++i) v[i] = angle(r, bits);
  return v;
}

void FieldDecoder::decode_into(stream::SliceReader& r, FieldValue& out) const {
  auto& v = out.variant();
  switch (kind) {
    case Kind::Boolean:
      v = r.read_bool();
      return;
    case Kind::String: {
      if (auto* s = std::get_if<std::string>(&v)) {
        r.read_cstring_into(*s);
      } else {
        v = r.read_cstring();
      }
      return;
    }
    case Kind::Binary: {
      const uint32_t n = r.read_var_u32();
      stream::ByteBuffer scratch;
      const stream::ByteRun run = r.read_bytes_view(n, scratch);
      // A run that passes the end of the data gives the bytes that are there (the declared size is never
      // allocated) and consumes nothing.
      std::string text;
      stream::append_lossy_utf8(text, run.bytes);
      v = std::move(text);
      return;
    }
    case Kind::Signed8:
      if (props.encoder == FieldEncoder::Fixed8) {
        v = static_cast<int8_t>(static_cast<uint8_t>(r.read_bits(8)));
      } else {
        // The varint is truncated to its low 8 bits, keeping the sign of that byte.
        v = static_cast<int8_t>(static_cast<uint8_t>(static_cast<uint32_t>(r.read_var_i32())));
      }
      return;
    case Kind::Signed16:
      v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(r.read_var_i32())));
      return;
    case Kind::Signed32: {
      const uint32_t u = r.read_var_u32();
      // Zigzag decoding: u = 4 gives 2, and u = 5 gives (2) ^ -1 = -3.
      v = static_cast<int32_t>((static_cast<int32_t>(u) >> 1) ^ static_cast<int32_t>(0u - (u & 1u)));
      return;
    }
    case Kind::Unsigned8:
      if (props.encoder == FieldEncoder::Fixed8) {
        v = static_cast<uint8_t>(r.read_bits(8));
      } else {
        // Only the low 8 bits of the varint are kept.
        v = static_cast<uint8_t>(r.read_var_u32());
      }
      return;
    case Kind::Unsigned16:
      v = static_cast<uint16_t>(r.read_var_u32());
      return;
    case Kind::Unsigned32:
      v = r.read_var_u32();
      return;
    case Kind::Unsigned64:
      if (props.encoder == FieldEncoder::Fixed64) {
        v = static_cast<uint64_t>(r.read_bits(64));
      } else {
        v = static_cast<uint64_t>(r.read_var_u64());
      }
      return;
    case Kind::Float32:
      v = read_float(r);
      return;
    case Kind::QuantizedFloat:
      v = quantized.decode(r);
      return;
    case Kind::Vector:
      if (dimension == 3 && props.encoder == FieldEncoder::Normal) {
        const stream::Vec3 n = r.read_normal_vec3();
        v = Vector3{n[0], n[1], n[2]};
        return;
      }
      if (dimension == 2) {
        const float x = read_float(r);
        const float y = read_float(r);
        v = Vector2{x, y};
      } else if (dimension == 4) {
        Vector4 a;
        for (auto& c : a) c = read_float(r);
        v = a;
      } else {
        Vector3 a;
        for (auto& c : a) c = read_float(r);
        v = a;
      }
      return;
    case Kind::QAngle:
      v = read_qangle(r);
      return;
    case Kind::GameModeRules: {
      const bool b = r.read_bool();
      (void)r.read_ubit_var();
      v = b;
      return;
    }
  }
}

}  // namespace demo_parser::entity
