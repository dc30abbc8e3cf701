#pragma once
// A named thread with a stack of a chosen size, run to its end while the caller waits.
#include <cstddef>
#include <functional>

namespace base {

// Runs `body` on a new thread called `name` (at most 15 characters show) with `stack_bytes` of stack and waits for
// it. Answers false when the thread cannot be started or `body` throws; the caller then has no result.
bool run_on_thread(const char* name, std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace base
