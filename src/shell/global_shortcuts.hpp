#pragma once
// The shell's global shortcuts: key combinations registered here reach the handler when they are pressed and
// released anywhere on the desktop. One service per process, installed at start-up.
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "shell/shortcut.hpp"

namespace shell {

class GlobalShortcuts {
 public:
  // The registered text of the shortcut, and whether it went down (true) or up.
  using Handler = std::function<void(const std::string& text, bool pressed)>;

  virtual ~GlobalShortcuts() = default;
  // Fails with the system's message when the combination cannot be had (another program holds it).
  virtual base::Status register_shortcut(const Shortcut& shortcut, const std::string& text) = 0;
  virtual void unregister_shortcut(const Shortcut& shortcut) = 0;
};

// Without a desktop: registrations are kept, and presses arrive only through the front end's controls.
class ControlShortcuts : public GlobalShortcuts {
 public:
  base::Status register_shortcut(const Shortcut&, const std::string&) override { return {}; }
  void unregister_shortcut(const Shortcut&) override {}
};

void install_global_shortcuts(std::shared_ptr<GlobalShortcuts> service);
// The installed service; the control-only one before anything is installed.
std::shared_ptr<GlobalShortcuts> global_shortcuts();

}  // namespace shell
