/*
 * Selects std::expected when the library declares it, and otherwise defines a variant-based
 * expected with the same names. The fallback keeps a value or an error in one std::variant, index
 * 0 or 1. Accessors that check, such as value(), abort rather than throw. A void specialisation
 * holds only an optional error.
 */
#pragma once
// `stdx::expected` and `stdx::unexpected`: the standard ones wherever the standard library offers them. The fuzzing
// toolchain (clang 14 over libstdc++ 12) cannot instantiate those, so a small variant-based stand-in takes their
// place there. Code uses only what both have: construction from a value or from `unexpected`, `has_value`,
// `operator bool`, `*`, `->`, `value()`, `value_or()` and `error()`.
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace stdx {
using std::expected;
using std::unexpected;
}  // namespace stdx
#else
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <variant>

namespace stdx {

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
// Lets unexpected(e) deduce its error type from the argument.
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected;

namespace detail {
// Keeps expected and unexpected arguments out of the value constructor. They then reach the
// unexpected overload instead of being taken as a T.
template <class U>
inline constexpr bool is_expected_or_unexpected = false;
template <class G>
inline constexpr bool is_expected_or_unexpected<unexpected<G>> = true;
template <class T, class G>
inline constexpr bool is_expected_or_unexpected<expected<T, G>> = true;
}  // namespace detail

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !detail::is_expected_or_unexpected<std::remove_cvref_t<U>>)
  expected(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Any unexpected<G> whose error converts to E becomes the error state.
  template <class G>
  expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Precondition: a value is held. Unlike value(), the dereferences do not check.
  T& operator*() & { return *std::get_if<0>(&v_); }
  const T& operator*() const& { return *std::get_if<0>(&v_); }
  T&& operator*() && { return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { return std::get_if<0>(&v_); }
  const T* operator->() const { return std::get_if<0>(&v_); }
  // The comma operator runs held() first, aborting on an error state, then returns the value.
  T& value() & { return held(), **this; }
  const T& value() const& { return held(), **this; }
  T&& value() && { return held(), std::move(**this); }
  template <class U>
  T value_or(U&& other) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(other)); }
  template <class U>
  T value_or(U&& other) && { return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other)); }
  E& error() & { return *std::get_if<1>(&v_); }
  const E& error() const& { return *std::get_if<1>(&v_); }
  E&& error() && { return std::move(*std::get_if<1>(&v_)); }

 private:
  void held() const {
    if (!has_value()) std::abort();
  }
  // in_place_index picks the alternative, so T and E may even be the same type.
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Default construction leaves e_ empty, which means success.
  expected() = default;
  template <class G>
  expected(unexpected<G> u) : e_(std::move(u).error()) {}
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void operator*() const {}
  void value() const {
    // An error state aborts the process.
    if (e_) std::abort();
  }
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace stdx
#endif
