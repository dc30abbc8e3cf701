/*
 * Writes, reads and removes the XDG autostart desktop entry behind LoginItem, and builds the texts
 * it needs. login_item derives the autostart folder from the configuration folder, takes the
 * running executable, and hands both to XdgAutostart. enable renders the entry through
 * desktop_entry, which quotes each word with exec_argument, and writes it atomically. is_enabled
 * scans the entry's [Desktop Entry] group for the keys that switch it off. launch_agent_plist and
 * launch_agent_path produce the launch agent form as text only.
 */
#include "platform/login_item.hpp"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/fs.hpp"
#include "base/text.hpp"

namespace platform {

namespace {

class XdgAutostart final : public LoginItem {
 public:
  XdgAutostart(std::filesystem::path folder, std::string file, std::string name, std::filesystem::path program,
               std::vector<std::string> args)
      : folder_(std::move(folder)),
        file_(std::move(file)),
        name_(std::move(name)),
        program_(std::move(program)),
        args_(std::move(args)) {}

  // The entry text is built before anything touches the disk, so an argument that cannot be
  // written fails and leaves an existing entry as it was. The atomic write replaces an existing
  // file.
  base::Status enable() override {
    VEL_TRYV(usable());
    if (program_.empty()) return base::fail("Login item: the path of this program is unknown");
    VEL_TRY(std::string text, desktop_entry(name_, program_.native(), args_));
    auto st = base::create_dirs(folder_);
    if (st) st = base::write_atomic(folder_ / file_, text, 0644);
    if (!st) return base::fail("Login item: cannot write the autostart entry: " + st.error());
    return {};
  }

  // A missing entry counts as success, so disabling twice gives no error.
  base::Status disable() override {
    VEL_TRYV(usable());
    if (::unlink((folder_ / file_).c_str()) != 0 && errno != ENOENT)
      return base::fail("Login item: cannot remove the autostart entry: " + base::errno_text(errno));
    return {};
  }

  // An error from the status call is read as "no entry" rather than a failure.
  base::Result<bool> is_enabled() override {
    VEL_TRYV(usable());
    std::error_code ec;
    auto status = std::filesystem::symlink_status(folder_ / file_, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found) return false;
    auto text = base::read_file(folder_ / file_, 1u << 20);
    if (!text) return base::fail("Login item: cannot read the autostart entry: " + text.error());
    // The desktop's session settings switch an entry off with either key, leaving the file in place.
    bool in_entry = false;
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      // The CR is dropped so files with CRLF line ends still match the exact key lines.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty() && line.front() == '[') {
        // Each group header switches tracking, so keys in any other group are ignored. Only exact
        // lines match; "Hidden = true" with spaces would not.
        in_entry = line == "[Desktop Entry]";
        continue;
      }
      if (!in_entry) continue;
      if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    // An entry with neither switch-off key counts as enabled.
    return true;
  }

 private:
  // An empty folder, as login_item leaves it without a configuration folder, is relative and is
  // refused here.
  base::Status usable() const {
    if (!folder_.is_absolute()) return base::fail("Login item: no autostart folder");
    return {};
  }

  std::filesystem::path folder_;
  std::string file_, name_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
};

// Escapes only &, < and >. That is enough for element text, the only place launch_agent_plist puts
// values.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<LoginItem> xdg_autostart(std::filesystem::path folder, std::string file, std::string name,
                                         std::filesystem::path program, std::vector<std::string> args) {
  return std::make_unique<XdgAutostart>(std::move(folder), std::move(file), std::move(name), std::move(program),
                                        std::move(args));
}

std::unique_ptr<LoginItem> login_item(const shell::Folders& folders, const std::string& identifier,
                                      const std::string& name, std::vector<std::string> args) {
  // The configuration folder is $XDG_CONFIG_HOME/<identifier>; autostart entries live in $XDG_CONFIG_HOME/autostart.
  std::filesystem::path folder;
  // For example, a configuration folder of ~/.config/<identifier> gives ~/.config/autostart.
  if (!folders.config.empty()) folder = folders.config.parent_path() / "autostart";
  return xdg_autostart(std::move(folder), identifier + ".desktop", name, current_executable(), std::move(args));
}

// Two passes build the word. For $HOME, '$' is reserved, so the word is quoted and the '$' gets a
// backslash: "\$HOME". The second pass doubles that backslash, giving "\\$HOME". For 50%, nothing
// is reserved, so only the percent doubles: 50%%.
base::Result<std::string> exec_argument(const std::string& arg) {
  if (!base::valid_utf8(arg)) return base::fail("Login item: the command line is not UTF-8 text");
  constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
  // An empty argument becomes "" so it still counts as a word.
  bool quote = arg.empty();
  std::string quoted;
  for (unsigned char c : arg) {
    if (c < 0x20 || c == 0x7f) return base::fail("Login item: the command line holds a control character");
    if (reserved.find(static_cast<char>(c)) != std::string_view::npos) quote = true;
    // Inside double quotes only these four characters take a backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    quoted.push_back(static_cast<char>(c));
  }
  std::string word = quote ? "\"" + quoted + "\"" : arg;
  // Then the escapes of every string value (a backslash doubles), and '%' doubles so no field code is read.
  std::string out;
  for (char c : word) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out.push_back(c);
  }
  return out;
}

// The program comes first, then each argument after one space. The first word that exec_argument
// rejects fails the whole entry.
base::Result<std::string> desktop_entry(const std::string& name, const std::string& program,
                                        const std::vector<std::string>& args) {
  VEL_TRY(std::string exec, exec_argument(program));
  for (const auto& a : args) {
    VEL_TRY(std::string word, exec_argument(a));
    exec += " " + word;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + name + "\n"
         "Exec=" + exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// The program is the first element of ProgramArguments, followed by the arguments in order.
// RunAtLoad starts it at login.
std::string launch_agent_plist(const std::string& label, const std::string& program,
                               const std::vector<std::string>& args) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>" + xml_escape(label) + "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>" + xml_escape(program) + "</string>\n";
  for (const auto& a : args) out += "    <string>" + xml_escape(a) + "</string>\n";
  out +=
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

std::filesystem::path launch_agent_path(const std::filesystem::path& home, const std::string& label) {
  return home / "Library" / "LaunchAgents" / (label + ".plist");
}

// An unknown path yields an empty one, which enable then refuses.
std::filesystem::path current_executable() { return base::executable_path().value_or(std::filesystem::path{}); }

}  // namespace platform
