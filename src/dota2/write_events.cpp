#include "dota2/dota2.hpp"

namespace dota2 {

// The game integration fills this in; until then no window holds events.
bool write_events(shell::App&, const std::filesystem::path&, std::chrono::system_clock::time_point,
                  std::chrono::system_clock::time_point) {
  return false;
}

}  // namespace dota2
