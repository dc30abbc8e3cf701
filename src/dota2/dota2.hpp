#pragma once
// The Dota 2 game state integration.
#include <mutex>

namespace dota2 {

struct Dota2 {
  std::mutex mu;
};

}  // namespace dota2
