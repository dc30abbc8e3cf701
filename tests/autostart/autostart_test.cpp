// Launch at login: the autostart entry's text and file, the launch agent's text, the start-minimized switch.
#include <gtest/gtest.h>

#include "autostart/autostart.hpp"
#include "base/fs.hpp"
#include "platform/login_item.hpp"
#include "support/temp_home.hpp"

namespace {

using testing_support::TempDir;
using testing_support::TempHome;

// The table pairs an argument with the text expected in the Exec line. Plain arguments pass
// unchanged. One holding a space, quote, apostrophe, backslash, dollar or backtick is wrapped in
// double quotes, with the special characters escaped. The empty argument becomes an empty quoted
// pair, so it still stands as one argument.
TEST(DesktopEntry, ExecLineQuoting) {
  struct Case {
    std::string arg;
    std::string written;
  };
  const Case cases[] = {
      {"/opt/velmorak/velmorak", "/opt/velmorak/velmorak"},
      {"--minimized", "--minimized"},
      {"/home/a b/velmorak", "\"/home/a b/velmorak\""},
      {"/x/say \"hi\"", "\"/x/say \\\\\"hi\\\\\"\""},  // \" in the argument, each backslash doubled as a value
      {"/x/a\\b", "\"/x/a\\\\\\\\b\""},                 // a literal backslash becomes four
      {"/x/$HOME`id`", "\"/x/\\\\$HOME\\\\`id\\\\`\""},
      {"/x/100%", "/x/100%%"},                          // no field code is read from the path
      {"/x/it's", "\"/x/it's\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::exec_argument(c.arg).value(), c.written) << c.arg;
  // A newline, a control byte and a byte outside UTF-8 make exec_argument fail rather than yield
  // text, since a newline would begin a new line of the entry.
  for (std::string bad : {std::string("/x/a\nb"), std::string("/x/\x01", 4), std::string("/x/\xff")})
    EXPECT_FALSE(platform::exec_argument(bad)) << bad;
}

// Only the program path, which holds a space, is quoted. The switch goes in as it is, and the keys
// come in a fixed order, each ending with a newline.
TEST(DesktopEntry, WholeText) {
  EXPECT_EQ(platform::desktop_entry("Velmorak", "/opt/Velmorak App/velmorak", {"--minimized"}).value(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Velmorak\n"
            "Exec=\"/opt/Velmorak App/velmorak\" --minimized\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // A path that carries a newline and a second group header is refused whole, so the path cannot
  // add lines of its own to the entry.
  EXPECT_FALSE(platform::desktop_entry("Velmorak", "/x\n[Desktop Entry]\nExec=/bin/evil", {}));
}

// The program path's ampersand and angle brackets come out as XML entities, and each argument gets
// its own string element. launch_agent_path places the file under the given home's
// Library/LaunchAgents, named after the label.
TEST(LaunchAgent, PlistTextAndPath) {
  EXPECT_EQ(platform::launch_agent_plist("com.corvelline.velmorak", "/Applications/A&B <1>.app/Contents/MacOS/Velmorak",
                                         {"--minimized"}),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.corvelline.velmorak</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Applications/A&amp;B &lt;1&gt;.app/Contents/MacOS/Velmorak</string>\n"
            "    <string>--minimized</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_EQ(platform::launch_agent_path("/Users/a", "com.corvelline.velmorak"),
            "/Users/a/Library/LaunchAgents/com.corvelline.velmorak.plist");
}

// Each test gets its own temporary home, an app built on its folders, and a login item installed
// with the start-minimized switch. entry() names the desktop file under that home's
// .config/autostart, called after the label given to login_item.
struct LoginApp {
  TempHome home;
  shell::App app{home.folders()};
  std::filesystem::path entry() const { return home.root() / ".config/autostart/com.corvelline.velmorak.desktop"; }
  LoginApp() {
    autostart::install(app, platform::login_item(app.folders(), "com.corvelline.velmorak", "Velmorak", {"--minimized"}));
  }
};

TEST(LoginItem, SwitchOnAndOff) {
  LoginApp t;
  ASSERT_EQ(t.app.folders().config, t.home.root() / ".config/com.corvelline.velmorak");  // TempHome's layout
  // A fresh home has no entry yet, so autostart reads as off.
  EXPECT_EQ(autostart::autostart_enabled(t.app).value(), false);
  EXPECT_EQ(autostart::autostart_set(t.app, true).value(), true);
  EXPECT_EQ(autostart::autostart_set(t.app, true).value(), true);  // twice is fine
  auto text = base::read_file(t.entry()).value();
  // The Exec line carries the running test binary's path followed by the switch given at install.
  // The search expects no quotes, so it holds only while that path needs none.
  EXPECT_NE(text.find("Exec=" + platform::current_executable().native() + " --minimized\n"), std::string::npos) << text;
  EXPECT_EQ(autostart::autostart_enabled(t.app).value(), true);
  EXPECT_EQ(autostart::autostart_set(t.app, false).value(), false);
  // Switching off removes the file rather than rewriting it with a disabling key.
  EXPECT_FALSE(std::filesystem::exists(t.entry()));
  EXPECT_EQ(autostart::autostart_set(t.app, false).value(), false);  // already off
}

// The desktop's own settings may disable the entry by appending Hidden=true or
// X-GNOME-Autostart-enabled=false. autostart_enabled honours these only inside the [Desktop Entry]
// group.
TEST(LoginItem, SwitchedOffByTheDesktopSettings) {
  LoginApp t;
  ASSERT_TRUE(autostart::autostart_set(t.app, true));
  auto text = base::read_file(t.entry()).value();
  for (const char* off : {"Hidden=true\n", "X-GNOME-Autostart-enabled=false\n"}) {
    ASSERT_TRUE(base::write_atomic(t.entry(), text + off));
    EXPECT_EQ(autostart::autostart_enabled(t.app).value(), false) << off;
  }
  // The same keys in another group do not count.
  ASSERT_TRUE(base::write_atomic(t.entry(), text + "[Desktop Action x]\nHidden=true\n"));
  EXPECT_EQ(autostart::autostart_enabled(t.app).value(), true);
}

TEST(LoginItem, FailuresAreReportedAsText) {
  LoginApp t;
  // The autostart folder is a file: enabling fails with the system's text and the state stays off.
  std::filesystem::create_directories(t.entry().parent_path().parent_path());
  // A plain file stands where the autostart folder should be, so creating the entry inside it must
  // fail.
  ASSERT_TRUE(base::write_atomic(t.entry().parent_path(), "x"));
  auto r = autostart::autostart_set(t.app, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Login item: cannot write the autostart entry: ")) << r.error();
  EXPECT_EQ(autostart::autostart_enabled(t.app).value(), false);
}

// Only an argument equal to --minimized byte for byte counts, at any position, the first included.
// Case changes, a value or a trailing space all miss.
TEST(StartedMinimized, OnlyTheExactSwitchAnywhere) {
  TempHome home;
  shell::App app(home.folders());
  struct Case {
    std::vector<std::string> args;
    bool minimized;
  };
  const Case cases[] = {
      {{"velmorak"}, false},
      {{"velmorak", "--minimized"}, true},
      {{"--minimized"}, true},  // the program name counts too
      {{"velmorak", "x", "--minimized", "y"}, true},
      {{"velmorak", "--Minimized"}, false},
      {{"velmorak", "--minimized=1"}, false},
      {{"velmorak", "--minimized "}, false},
  };
  // The same app is reused, so set_args replaces the whole argument list on each round.
  for (const auto& c : cases) {
    app.set_args(c.args);
    EXPECT_EQ(autostart::started_minimized(app), c.minimized) << c.args.back();
  }
}

}  // namespace
