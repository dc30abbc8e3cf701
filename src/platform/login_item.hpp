#pragma once
// The login item of this platform: an XDG autostart entry. The product's own form, a per-user launch agent, is
// kept here as text so both stay in step.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/folders.hpp"

namespace platform {

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual base::Status enable() = 0;
  virtual base::Status disable() = 0;
  virtual base::Result<bool> is_enabled() = 0;
};

// The autostart entry `file` (in `folder`) that starts `program` with `args` at login.
std::unique_ptr<LoginItem> xdg_autostart(std::filesystem::path folder, std::string file, std::string name,
                                         std::filesystem::path program, std::vector<std::string> args);

// The login item this process uses: the XDG autostart folder beside the configuration folder, this executable.
std::unique_ptr<LoginItem> login_item(const shell::Folders& folders, const std::string& identifier,
                                      const std::string& name, std::vector<std::string> args);

// The text of a desktop entry starting `program` with `args`; fails for a path or argument that a desktop entry
// cannot carry (control characters, text that is not UTF-8).
base::Result<std::string> desktop_entry(const std::string& name, const std::string& program,
                                        const std::vector<std::string>& args);
// One argument as written in an Exec line: quoted where needed, with the value escapes applied.
base::Result<std::string> exec_argument(const std::string& arg);

// The launch agent property list ~/Library/LaunchAgents/<label>.plist of the product's own platform.
std::string launch_agent_plist(const std::string& label, const std::string& program,
                               const std::vector<std::string>& args);
std::filesystem::path launch_agent_path(const std::filesystem::path& home, const std::string& label);

// The path of the running executable.
std::filesystem::path current_executable();

}  // namespace platform
