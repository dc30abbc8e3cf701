#pragma once
// Random bytes from the system's cryptographic source.
#include <cstddef>

namespace base {

// Fills `n` bytes at `out`; false when the system's source fails.
bool random_bytes(void* out, std::size_t n);

}  // namespace base
