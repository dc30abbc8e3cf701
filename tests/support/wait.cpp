/*
 * Stretches test deadlines by one factor, read once from the environment, and polls a condition
 * with growing pauses until it holds or the stretched limit passes.
 */
#include "support/wait.hpp"

#include <cstdlib>
#include <string>
#include <thread>

namespace testing_support {

double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("VELMORAK_TEST_TIME_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    // Text that does not parse, or any value below 1 (NaN included), gives 1.
    return end != text && v >= 1.0 ? v : 1.0;
  }();
  return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds base) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(base.count() * time_scale()));
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  auto pause = 2ms;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
    // Pauses run 2, 4, 8, 16, 32, then 64 ms, and stay at 64.
    if (pause < 50ms) pause *= 2;
  }
  return done();
}

}  // namespace testing_support
