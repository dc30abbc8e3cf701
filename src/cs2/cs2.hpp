#pragma once
// The Counter-Strike 2 game state integration.
#include <mutex>

namespace cs2 {

struct Cs2 {
  std::mutex mu;
};

}  // namespace cs2
