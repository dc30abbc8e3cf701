/*
 * Renders an entity value as typed debug text and converts it to unsigned integers or to a string.
 * Conversions visit the variant: floats saturate into the target range, while integers that fall
 * outside it fail with their value as text. Any other kind fails with its debug text.
 */
#include "demo_parser/entity/field_value.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "demo_parser/stream/debug_text.hpp"

namespace demo_parser::entity {

namespace {

// Indexed by the variant's index, so this list must keep the variant's order.
constexpr const char* kNames[] = {"Boolean",  "String",  "Float",    "Vector2D",  "Vector3D",  "Vector4D",  "Signed8",
                                  "Signed16", "Signed32", "Signed64", "Unsigned8", "Unsigned16", "Unsigned32",
                                  "Unsigned64"};


template <size_t N>
void floats_into(std::string& out, const std::array<float, N>& a) {
  out += '[';
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += float_text(a[i]);
  }
  out += ']';
}

// Truncated toward zero and clamped to [0, max]; not a number gives 0.
template <class U>
U saturate(float f) {
  // Negatives, zero and NaN give 0. For example, for uint8, 3.9 gives 3 and 300.0 gives 255.
  if (!(f > 0.0f)) return 0;
  const double d = std::trunc(static_cast<double>(f));
  if (d >= static_cast<double>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
  return static_cast<U>(d);
}

template <class U>
expected<U, FieldValueError> convert(const FieldValue& value, const char* target) {
  // The error carries the offending number as text and the target type's name.
  const auto range_error = [&](auto n) {
    return unexpected(FieldValueError{std::to_string(n), target});
  };
  return std::visit(
      [&](const auto& x) -> expected<U, FieldValueError> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, float>) {
          return saturate<U>(x);
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if constexpr (std::is_signed_v<T>) {
            // For example, int32 -1 to u32 fails with "-1", and uint16 256 to u8 fails with "256".
            if (x < 0) return range_error(static_cast<int64_t>(x));
          }
          if (static_cast<uint64_t>(x) > std::numeric_limits<U>::max()) {
            if constexpr (std::is_signed_v<T>) return range_error(static_cast<int64_t>(x));
            else return range_error(static_cast<uint64_t>(x));
          }
          return static_cast<U>(x);
        } else {
          return unexpected(FieldValueError{value.debug_text(), target});
        }
      },
      value.variant());
}

}  // namespace

std::string FieldValue::debug_text() const {
  // The name comes from the variant index, so the debug text always begins with the stored kind.
  std::string out = kNames[v_.index()];
  out += '(';
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += '"';
          escape_into(out, x);
          out += '"';
        } else if constexpr (std::is_same_v<T, float>) {
          out += float_text(x);
        } else if constexpr (std::is_integral_v<T>) {
          // Values are widened to 64 bits before printing, so int8 and uint8 print as numbers
          // rather than characters.
          out += std::to_string(static_cast<std::conditional_t<std::is_signed_v<T>, int64_t, uint64_t>>(x));
        } else {
          floats_into(out, x);
        }
      },
      v_);
  out += ')';
  return out;
}

expected<uint8_t, FieldValueError> FieldValue::to_u8() const { return convert<uint8_t>(*this, "u8"); }
expected<uint32_t, FieldValueError> FieldValue::to_u32() const { return convert<uint32_t>(*this, "u32"); }
expected<uint64_t, FieldValueError> FieldValue::to_u64() const { return convert<uint64_t>(*this, "u64"); }

expected<std::string, FieldValueError> FieldValue::to_string() const {
  // Only a stored string converts; numbers are not turned into text.
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  return unexpected(FieldValueError{debug_text(), "String"});
}

}  // namespace demo_parser::entity
