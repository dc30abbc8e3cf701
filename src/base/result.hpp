#pragma once
// The one error model of the core: a value or the exact text that crosses the command boundary.
#include <string>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace base {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected<std::string>(std::move(text)); }

}  // namespace base
#else
// The fuzzing toolchain (clang over libstdc++ 12) cannot instantiate std::expected; this stand-in offers the part
// of its surface the core uses, so the same sources build there.
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <variant>

namespace base {

struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class Result {
 public:
  using value_type = T;
  using error_type = std::string;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Failure> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Failure f) : v_(std::in_place_index<1>, std::move(f.text)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() & { return *std::get_if<0>(&v_); }
  const T& operator*() const& { return *std::get_if<0>(&v_); }
  T&& operator*() && { return std::move(*std::get_if<0>(&v_)); }
  T* operator->() { return std::get_if<0>(&v_); }
  const T* operator->() const { return std::get_if<0>(&v_); }
  T& value() & { return held(), **this; }
  const T& value() const& { return held(), **this; }
  T&& value() && { return held(), std::move(**this); }
  template <class U>
  T value_or(U&& other) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(other)); }
  template <class U>
  T value_or(U&& other) && { return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other)); }
  std::string& error() & { return *std::get_if<1>(&v_); }
  const std::string& error() const& { return *std::get_if<1>(&v_); }
  std::string&& error() && { return std::move(*std::get_if<1>(&v_)); }

 private:
  void held() const {
    if (!has_value()) std::abort();
  }
  std::variant<T, std::string> v_;
};

template <>
class Result<void> {
 public:
  using value_type = void;
  using error_type = std::string;

  Result() = default;
  Result(Failure f) : e_(std::move(f.text)) {}
  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void operator*() const {}
  void value() const {
    if (e_) std::abort();
  }
  std::string& error() & { return *e_; }
  const std::string& error() const& { return *e_; }
  std::string&& error() && { return std::move(*e_); }

 private:
  std::optional<std::string> e_;
};

}  // namespace base
#endif

namespace base {
using Status = Result<void>;
}  // namespace base

// Propagates the error of an expression yielding a base::Result, else binds its value.
#define VEL_CONCAT_INNER(a, b) a##b
#define VEL_CONCAT(a, b) VEL_CONCAT_INNER(a, b)
#define VEL_TRY(decl, expr)                                                  \
  auto VEL_CONCAT(vel_try_, __LINE__) = (expr);                              \
  if (!VEL_CONCAT(vel_try_, __LINE__))                                       \
    return ::base::fail(std::move(VEL_CONCAT(vel_try_, __LINE__)).error());  \
  decl = std::move(*VEL_CONCAT(vel_try_, __LINE__))
#define VEL_TRYV(expr)                                                       \
  do {                                                                       \
    auto vel_tryv_ = (expr);                                                 \
    if (!vel_tryv_) return ::base::fail(std::move(vel_tryv_).error());       \
  } while (0)
