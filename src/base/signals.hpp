#pragma once
// Process-wide signal handling: broken pipes are ignored (writes report them instead), and the termination signals
// (SIGINT, SIGTERM, SIGHUP) are taken by one waiting thread rather than by whichever thread they hit.
#include <cstddef>
#include <functional>

namespace base {

// Ignores SIGPIPE and blocks the termination signals in the calling thread. Call before any thread starts: every
// thread inherits the mask.
void prepare_signals();

// Blocks until a termination signal arrives; for the one thread that waits for them.
void wait_for_termination();

// Runs `body` on a thread with a stack of `stack_bytes` (named `name` when given; at most 15 characters show) and
// waits for it; false when the thread cannot start. An exception from `body` ends its thread only, and is logged.
bool run_with_stack(std::size_t stack_bytes, const std::function<void()>& body, const char* name = nullptr);

}  // namespace base
