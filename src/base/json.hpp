#pragma once
// Strict JSON reading: the types are exactly what a record says. A repeated key, a fraction where a whole number is
// wanted, an out-of-range integer, text where a number is wanted or an unknown enumeration word each fail; unknown
// keys are ignored. Nothing is converted on reading.
#include "base/json_instances.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace base::json {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses a whole document: one JSON value with only white space around it (a byte-order mark is not white space);
// a key given twice in one object fails the parse.
Result<Json> parse_strict(std::string_view text);

// A key given twice in one object: the keys of the objects that lead to that object from the root, and the key.
struct RepeatedKey {
  std::vector<std::string> path;
  std::string key;
};
// As `parse_strict`, except that a repeated key keeps its last value and is noted in `repeated` for the caller to
// judge.
Result<Json> parse_noting_repeats(std::string_view text, std::vector<RepeatedKey>& repeated);

// A member of the outermost object of a JSON text, found without reading its value: the key as decoded, and the
// byte range of the value in the text.
struct MemberSpan {
  std::string key;
  std::size_t begin = 0, end = 0;
};
enum class ScanEnd { Complete, CutShort, Malformed, Stopped };
// Finds the members of the outermost object in order, handing each to `visit` until it answers false (Stopped).
// Strings are skipped with their escapes and nested values by their brackets; nothing else is checked, so a text
// that scans is not thereby valid JSON. A text cut short yields the members that end before the cut (CutShort).
ScanEnd scan_members(std::string_view text, const std::function<bool(const MemberSpan&)>& visit);

// Serialises compactly or indented by two spaces ("{}" stays "{}"), without a trailing newline. Fractional numbers
// take the shortest form that reads back to the same value: "0.1", "30.0", "1e-7", "1.5e300". Text that is not
// valid UTF-8 is written with replacement characters, or, when `strict`, throws the JSON library's type error.
std::string dump_compact(const Ordered& v);
std::string dump_pretty(const Ordered& v, bool strict = false);
// The text of one finite double as the two functions above write it.
std::string number_text(double v);

// The value, or null when it is absent.
template <class T>
Ordered or_null(const std::optional<T>& v) {
  return v ? Ordered(*v) : Ordered(nullptr);
}
// The converted value, or null when it is absent.
template <class T, class F>
Ordered or_null(const std::optional<T>& v, F&& convert) {
  return v ? Ordered(convert(*v)) : Ordered(nullptr);
}

// A short serde-like description of a value for error texts: "floating point `1.5`", "string \"x\"".
std::string describe(const Json& v);

Result<bool> read_bool(const Json& v);
Result<std::string> read_string(const Json& v);
Result<std::uint16_t> read_u16(const Json& v);
Result<std::uint32_t> read_u32(const Json& v);
Result<std::uint64_t> read_u64(const Json& v);
Result<std::int32_t> read_i32(const Json& v);
Result<std::int64_t> read_i64(const Json& v);
// Any JSON number.
Result<double> read_f64(const Json& v);

// Null reads as none; anything else through `read`.
template <class F>
auto read_optional(const Json* v, F&& read) -> Result<std::optional<typename decltype(read(*v))::value_type>> {
  using T = typename decltype(read(*v))::value_type;
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  VEL_TRY(T value, read(*v));
  return std::optional<T>{std::move(value)};
}

template <class F>
auto read_list(const Json& v, F&& read) -> Result<std::vector<typename decltype(read(v))::value_type>> {
  using T = typename decltype(read(v))::value_type;
  if (!v.is_array()) return fail("invalid type: " + describe(v) + ", expected a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    VEL_TRY(T value, read(item));
    out.push_back(std::move(value));
  }
  return out;
}

// An enumeration read from its word, or from a one-key object whose key is the word and whose value is null. Words
// are case-sensitive.
Result<std::size_t> read_word(const Json& v, std::span<const std::string_view> words);

template <class E, std::size_t N>
Result<E> read_enum(const Json& v, const std::pair<std::string_view, E> (&table)[N]) {
  std::string_view words[N];
  for (std::size_t i = 0; i < N; ++i) words[i] = table[i].first;
  VEL_TRY(std::size_t i, read_word(v, std::span<const std::string_view>(words, N)));
  return table[i].second;
}

// The fields of a record given as an object (unknown keys ignored) or, where allowed, as an array of the values in
// field order. A field that is absent answers nullptr.
class Record {
 public:
  static Result<Record> open(const Json& v, std::initializer_list<std::string_view> fields, std::string_view name,
                             bool allow_array = true);

  const Json* get(std::string_view field) const;

  // A field that must be present (null is passed to `read`, which decides).
  template <class F>
  auto required(std::string_view field, F&& read) const -> decltype(read(std::declval<const Json&>())) {
    const Json* v = get(field);
    if (v == nullptr) return fail("missing field `" + std::string(field) + "`");
    return read(*v);
  }

  // A field that may be absent or null.
  template <class F>
  auto optional(std::string_view field, F&& read) const
      -> decltype(read_optional(static_cast<const Json*>(nullptr), read)) {
    return read_optional(get(field), std::forward<F>(read));
  }

 private:
  std::vector<std::pair<std::string_view, const Json*>> fields_;
};

}  // namespace base::json
