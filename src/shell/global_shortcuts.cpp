/*
 * Holds the one shortcut service behind a mutex, starting with the control-only one; installing
 * replaces it, while callers holding the earlier pointer keep that service.
 */
#include "shell/global_shortcuts.hpp"

#include <mutex>

namespace shell {

namespace {

std::mutex mu;
std::shared_ptr<GlobalShortcuts>& installed() {
  static std::shared_ptr<GlobalShortcuts> s = std::make_shared<ControlShortcuts>();
  return s;
}

}  // namespace

void install_global_shortcuts(std::shared_ptr<GlobalShortcuts> service) {
  std::lock_guard lock(mu);
  installed() = std::move(service);
}

std::shared_ptr<GlobalShortcuts> global_shortcuts() {
  std::lock_guard lock(mu);
  return installed();
}

}  // namespace shell
