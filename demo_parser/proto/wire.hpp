#pragma once
// A small Protocol Buffers wire decoder driven by schema tables. Each message type lists its fields (number, name,
// kind, label) in a table; the decoder walks the wire format once and stores each field through the table.
//
// It departs from stock Protocol Buffers code on purpose: field number 0 and a known field carried with the wrong
// wire type are errors, `string` fields must hold valid UTF-8, and an error names the (message, field) path through
// which the faulty value was reached. A decode fails as a whole. Every length is checked against the bytes present
// before anything is stored, so nothing is ever allocated beyond the size of the input.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "demo_parser/expected.hpp"

namespace demo_parser::proto {

// An optional field with presence. Clearing keeps the value's memory for reuse.
template <class T>
class Opt {
 public:
  Opt() = default;
  Opt(T v) : value_(std::move(v)), present_(true) {}
  Opt& operator=(T v) {
    value_ = std::move(v);
    present_ = true;
    return *this;
  }
  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  const T& operator*() const { return value_; }
  T& operator*() { return value_; }
  const T* operator->() const { return &value_; }
  T* operator->() { return &value_; }
  // The value when present, else the type's empty value (absent fields read as 0, false or empty).
  const T& get() const { return present_ ? value_ : empty(); }
  T value_or(T other) const { return present_ ? value_ : other; }
  // The stored value for in-place filling; marks the field present.
  T& emplace_in_place() {
    present_ = true;
    return value_;
  }
  void reset() { present_ = false; }
  T& storage() { return value_; }
  bool operator==(const Opt& o) const { return present_ == o.present_ && (!present_ || value_ == o.value_); }

 private:
  static const T& empty() {
    static const T e{};
    return e;
  }
  T value_{};
  bool present_ = false;
};

enum class Kind : uint8_t { Int32, Int64, UInt32, UInt64, SInt32, Bool, Float, Fixed32, String, Bytes, Message };
enum class Label : uint8_t { Optional, Repeated, Plain };
enum class WireType : uint8_t { Varint = 0, Fixed64 = 1, Len = 2, StartGroup = 3, EndGroup = 4, Fixed32 = 5 };

struct MessageSchema;

struct FieldSchema {
  uint32_t number;
  const char* name;
  Kind kind;
  Label label;
  void (*put_scalar)(void* msg, uint64_t raw);                   // scalar kinds
  void (*put_bytes)(void* msg, const uint8_t* p, size_t n);      // String, Bytes
  void* (*sub_target)(void* msg);                                // Message: the message to decode into
  const MessageSchema& (*sub_schema)();                              // Message
  void (*clear)(void* msg);
};

struct MessageSchema {
  const char* name;
  std::span<const FieldSchema> fields;
};

struct PathStep {
  std::string_view message;
  std::string_view field;  // empty when the fault is in the message's own framing
  bool operator==(const PathStep&) const = default;
};

struct DecodeError {
  std::vector<PathStep> path;  // outermost first
  std::string reason;
  // "CSvcMsgServerInfo.game_session_config > CSvcMsgGameSessionConfiguration.tick_interval: wrong wire type ..."
  std::string text() const;
};

inline constexpr int kMaxDepth = 100;

// Clears `msg` and decodes `bytes` into it. On failure the message holds no meaningful content.
expected<void, DecodeError> decode_into(const MessageSchema& schema, void* msg, std::span<const uint8_t> bytes);

// Resets every field of a message to absent/empty, keeping memory for reuse.
void clear_message(const MessageSchema& schema, void* msg);

// Decodes a message type that has `static const MessageSchema& schema()`.
template <class M>
expected<M, DecodeError> decode(std::span<const uint8_t> bytes) {
  M m;
  auto r = decode_into(M::schema(), &m, bytes);
  if (!r) return unexpected(std::move(r).error());
  return m;
}
template <class M>
expected<void, DecodeError> decode_reuse(M& m, std::span<const uint8_t> bytes) {
  return decode_into(M::schema(), &m, bytes);
}

// ---- building field tables -------------------------------------------------------------------------------------

namespace detail {

template <auto M>
struct MemberOf;
template <class C, class T, T C::*M>
struct MemberOf<M> {
  using Class = C;
  using Type = T;
};

template <class T>
struct IsOpt : std::false_type {};
template <class T>
struct IsOpt<Opt<T>> : std::true_type {
  using Inner = T;
};
template <class T>
struct IsVec : std::false_type {};
template <class T, class A>
struct IsVec<std::vector<T, A>> : std::true_type {
  using Inner = T;
};

template <class T>
constexpr Label label_of() {
  if constexpr (IsOpt<T>::value) return Label::Optional;
  else if constexpr (IsVec<T>::value && !std::is_same_v<T, std::vector<uint8_t>>) return Label::Repeated;
  else return Label::Plain;
}

template <class T>
struct InnerOf {
  using Type = T;
};
template <class T>
struct InnerOf<Opt<T>> {
  using Type = T;
};
template <class T, class A>
struct InnerOf<std::vector<T, A>> {
  using Type = T;
};

template <Kind K, class V>
V convert(uint64_t raw) {
  if constexpr (K == Kind::Int32) return static_cast<V>(static_cast<int32_t>(static_cast<uint32_t>(raw)));
  else if constexpr (K == Kind::Int64) return static_cast<V>(static_cast<int64_t>(raw));
  else if constexpr (K == Kind::UInt32 || K == Kind::Fixed32) return static_cast<V>(static_cast<uint32_t>(raw));
  else if constexpr (K == Kind::UInt64) return static_cast<V>(raw);
  else if constexpr (K == Kind::SInt32) {
    const uint32_t v = static_cast<uint32_t>(raw);
    return static_cast<V>(static_cast<int32_t>((v >> 1) ^ (0u - (v & 1u))));
  } else if constexpr (K == Kind::Bool) return raw != 0;
  else if constexpr (K == Kind::Float) return std::bit_cast<float>(static_cast<uint32_t>(raw));
}

template <auto M, Kind K>
void put_scalar(void* msg, uint64_t raw) {
  using C = typename MemberOf<M>::Class;
  using T = typename MemberOf<M>::Type;
  using V = typename InnerOf<T>::Type;
  T& f = static_cast<C*>(msg)->*M;
  if constexpr (label_of<T>() == Label::Repeated) f.push_back(convert<K, V>(raw));
  else f = convert<K, V>(raw);
}

template <auto M>
void put_bytes(void* msg, const uint8_t* p, size_t n) {
  using C = typename MemberOf<M>::Class;
  using T = typename MemberOf<M>::Type;
  using V = typename InnerOf<T>::Type;
  T& f = static_cast<C*>(msg)->*M;
  if constexpr (std::is_same_v<V, std::span<const uint8_t>>) {
    // A view into the decoded bytes, for internal messages that do not outlive their input.
    f = V(p, n);
  } else if constexpr (label_of<T>() == Label::Repeated) {
    f.emplace_back(reinterpret_cast<const char*>(p), n);
  } else if constexpr (label_of<T>() == Label::Optional) {
    f.emplace_in_place().assign(reinterpret_cast<const char*>(p), n);
  } else {
    f.assign(reinterpret_cast<const char*>(p), n);
  }
}

template <auto M>
void* sub_target(void* msg) {
  using C = typename MemberOf<M>::Class;
  using T = typename MemberOf<M>::Type;
  using V = typename InnerOf<T>::Type;
  T& f = static_cast<C*>(msg)->*M;
  if constexpr (label_of<T>() == Label::Repeated) {
    return &f.emplace_back();
  } else {
    // A singular message seen again merges into the earlier one, as Protocol Buffers does.
    if (!f.has_value()) clear_message(V::schema(), &f.storage());
    return &f.emplace_in_place();
  }
}

template <auto M>
void clear_field(void* msg) {
  using C = typename MemberOf<M>::Class;
  using T = typename MemberOf<M>::Type;
  T& f = static_cast<C*>(msg)->*M;
  if constexpr (label_of<T>() == Label::Repeated) f.clear();
  else if constexpr (label_of<T>() == Label::Optional) f.reset();
  else f = T{};
}

template <auto M>
const MessageSchema& sub_schema() {
  using T = typename MemberOf<M>::Type;
  return InnerOf<T>::Type::schema();
}

}  // namespace detail

// One field of a schema table: field<Kind::Int32, &Msg::member>(number, "name").
template <Kind K, auto M>
constexpr FieldSchema field(uint32_t number, const char* name) {
  using T = typename detail::MemberOf<M>::Type;
  FieldSchema f{number, name, K, detail::label_of<T>(), nullptr, nullptr, nullptr, nullptr, &detail::clear_field<M>};
  if constexpr (K == Kind::Message) {
    f.sub_target = &detail::sub_target<M>;
    f.sub_schema = &detail::sub_schema<M>;
  } else if constexpr (K == Kind::String || K == Kind::Bytes) {
    f.put_bytes = &detail::put_bytes<M>;
  } else {
    f.put_scalar = &detail::put_scalar<M, K>;
  }
  return f;
}

}  // namespace demo_parser::proto
