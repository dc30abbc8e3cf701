#pragma once
// Waiting in tests: every deadline grows with one setting, and conditions are polled rather than slept on.
//
// VELMORAK_TEST_TIME_SCALE (a number, 1 by default) multiplies every deadline, for machines slower or busier than
// usual. A deadline only bounds a wait that would otherwise hang: a passing test never waits it out.
#include <chrono>
#include <functional>

namespace testing_support {

using namespace std::chrono_literals;

// The factor read once from VELMORAK_TEST_TIME_SCALE (at least 1).
double time_scale();

// `base` stretched by the time scale.
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

// Polls `done` every few milliseconds until it holds or the scaled `limit` passes; answers its last value.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);

}  // namespace testing_support
