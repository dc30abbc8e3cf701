#pragma once
// The parser's result type: the shared `stdx::expected`, which stands in where the toolchain lacks std::expected.
#include "stdx/expected.hpp"

namespace demo_parser {
using stdx::expected;
using stdx::unexpected;
}  // namespace demo_parser
