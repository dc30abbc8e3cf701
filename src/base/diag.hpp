#pragma once
#include <string_view>

namespace base {

// Writes one diagnostic line to standard error in a single write, so lines of different threads never interleave.
// The line begins with its area ("recorder: ..."); never put a token, a signed address's query or a body in it.
void diag(std::string_view line);

}  // namespace base
