#pragma once
#include <functional>
#include <string_view>

namespace base {

// Writes one diagnostic line to standard error in a single write, so lines of different threads never interleave.
// The line begins with its area ("recorder: ..."); never put a token, a signed address's query or a body in it.
void diag(std::string_view line);

// Runs `body`, catching everything it throws: a failure becomes the one line "{what}: {reason}" (or "{what}" when
// it carries no reason) and goes no further. Every thread entry runs its body through this, so no exception ends the
// process. Answers whether the body returned normally.
bool run_guarded(std::string_view what, const std::function<void()>& body);

}  // namespace base
