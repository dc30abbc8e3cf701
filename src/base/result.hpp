#pragma once
// The one error model of the core: a value or the exact text that crosses the command boundary.
#include <string>
#include <utility>

#include "stdx/expected.hpp"

namespace base {

template <class T>
using Result = stdx::expected<T, std::string>;
using Status = Result<void>;

inline stdx::unexpected<std::string> fail(std::string text) { return stdx::unexpected<std::string>(std::move(text)); }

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
