#include "autostart/autostart.hpp"

namespace autostart {

bool started_minimized(const shell::App& app) {
  for (const auto& a : app.args()) {
    if (a == "--minimized") return true;
  }
  return false;
}

}  // namespace autostart
