#include "autostart/autostart.hpp"

#include <map>
#include <mutex>

#include "platform/folders.hpp"

namespace autostart {

namespace {

std::mutex launchers_mu;
std::map<const shell::App*, std::shared_ptr<platform::LoginItem>> launchers;

// The service start-up registered; an application handle built without start-up (tests, tools) gets the one
// start-up would have registered.
platform::LoginItem& launcher(const shell::App& app) {
  std::lock_guard lock(launchers_mu);
  auto& l = launchers[&app];
  if (!l) l = platform::login_item(app.folders(), platform::kIdentifier, "Velmorak", {"--minimized"});
  return *l;
}

}  // namespace

void install(const shell::App& app, std::shared_ptr<platform::LoginItem> l) {
  std::lock_guard lock(launchers_mu);
  launchers[&app] = std::move(l);
}

base::Result<bool> autostart_set(shell::App& app, bool enabled) {
  auto& l = launcher(app);
  VEL_TRYV(enabled ? l.enable() : l.disable());
  return l.is_enabled();
}

base::Result<bool> autostart_enabled(shell::App& app) { return launcher(app).is_enabled(); }

bool started_minimized(const shell::App& app) {
  for (const auto& a : app.args()) {
    if (a == "--minimized") return true;
  }
  return false;
}

}  // namespace autostart
