#pragma once
// A decoded entity property value, its debug text and the conversions callers use to read numbers and texts.
#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "demo_parser/expected.hpp"
#include "demo_parser/parser/error.hpp"

namespace demo_parser::entity {

using Vector2 = std::array<float, 2>;
using Vector3 = std::array<float, 3>;
using Vector4 = std::array<float, 4>;

class FieldValue {
 public:
  // Variant order is part of the value's identity (and of its display names).
  enum class Kind : uint8_t {
    Boolean,
    String,
    Float,
    Vector2D,
    Vector3D,
    Vector4D,
    Signed8,
    Signed16,
    Signed32,
    Signed64,
    Unsigned8,
    Unsigned16,
    Unsigned32,
    Unsigned64,
  };
  using Variant = std::variant<bool, std::string, float, Vector2, Vector3, Vector4, int8_t, int16_t, int32_t, int64_t,
                               uint8_t, uint16_t, uint32_t, uint64_t>;

  FieldValue() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  FieldValue(T&& v) : v_(std::forward<T>(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  Variant& variant() { return v_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }

  // "Float(1.0)", "Vector3D([0.0, 90.0, 0.0])", "String(\"a\")".
  std::string debug_text() const;

  expected<uint8_t, FieldValueError> to_u8() const;
  expected<uint32_t, FieldValueError> to_u32() const;
  expected<uint64_t, FieldValueError> to_u64() const;
  expected<std::string, FieldValueError> to_string() const;

  bool operator==(const FieldValue&) const = default;

 private:
  Variant v_;
};

}  // namespace demo_parser::entity
