// The app shell's menu-bar icon, sign-in listener, token store and login item through the real binary.
#include <gtest/gtest.h>

#include <chrono>

#include "base/fs.hpp"
#include "support/app_process.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;
using namespace std::chrono_literals;

// Clicking the tray's quit item on a fresh app with nothing in flight must end the process with
// exit status 0 within five seconds. Before that, the tray reports its tooltip and a 32 by 32
// icon.
TEST(TrayQuit, WithoutTransfersExitsAtOnce) {
  TempHome home;
  AppProcess app({}, home.env());
  auto state = app.control("tray.state")["ok"];
  EXPECT_EQ(state["tooltip"], "Velmorak");
  EXPECT_EQ(state["icon"], json({{"width", 32}, {"height", 32}}));
  EXPECT_EQ(app.control("tray.click", {{"id", "tray-quit"}})["ok"], true);
  EXPECT_EQ(app.wait_exit(5s), 0);
}

// The app is started hidden with --minimized and driven over the control channel: button presses
// on the tray icon, relabelling through the tray_set_labels command, and a PNG dump of the icon.
TEST(TrayIcon, LabelsClicksAndItsImage) {
  TempHome home;  // idle: the test home does not record on launch
  AppProcess app({"--minimized"}, home.env());
  EXPECT_EQ(app.control("window.state")["ok"]["visible"], false);
  // A right click does nothing; the release of a left click brings the window back.
  app.control("tray.icon", {{"button", "right"}});
  EXPECT_EQ(app.control("window.state")["ok"]["visible"], false);
  app.control("tray.icon", {{"button", "left"}, {"state", "up"}});
  EXPECT_EQ(app.control("window.state")["ok"]["visible"], true);

  // All five label keys are given here. The call below with only open shows that a partial set is
  // refused.
  json labels = {{"open", "Öffnen"}, {"save", "Speichern"}, {"stop", "Stopp"}, {"quit", "Beenden"}, {"idle", "Bereit"}};
  EXPECT_EQ(app.command("tray_set_labels", {{"labels", labels}})["ok"], nullptr);
  auto state = app.control("tray.state")["ok"];
  // The menu reads the new labels: quit is the sixth entry, and open, checked below, is the first.
  EXPECT_EQ(state["menu"][5]["text"], "Beenden");
  EXPECT_EQ(state["tooltip"], "Velmorak");  // no state reported yet
  // A labels object holding only open must come back with an err field, and none of its labels may
  // take effect.
  auto bad = app.command("tray_set_labels", {{"labels", {{"open", "x"}}}});
  EXPECT_TRUE(bad.contains("err")) << bad;
  EXPECT_EQ(app.control("tray.state")["ok"]["menu"][0]["text"], "Öffnen");  // unchanged by the refused call

  // The icon is written into the temporary home so the test can read it back and delete nothing
  // else.
  auto png = home.root() / "icon.png";
  EXPECT_EQ(app.control("tray.png", {{"path", png.native()}})["ok"], nullptr);
  // A PNG file starts with one signature byte followed by the letters PNG, so bytes 1 to 3 are
  // compared.
  EXPECT_EQ(base::read_file(png).value().substr(1, 3), "PNG");
}

TEST(OauthListen, CallbackReachesTheInterface) {
  TempHome home;
  AppProcess app({}, home.env());
  // The window is minimized first, so the check at the end can see it restored by the callback.
  app.control("window.minimize");
  // The answer's ok field is the port the listener bound, which the request below connects to.
  auto answer = app.command("oauth_listen", {{"page", {"Velmorak", "Signed in", "Failed"}}});
  ASSERT_TRUE(answer["ok"].is_number_unsigned()) << answer;
  std::uint16_t port = answer["ok"];

  // A raw HTTP/1.1 request whose query carries code and state is sent to the returned port.
  std::string reply =
      testing_support::request(port, "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(reply.find("<p>Signed in</p>"), std::string::npos);

  // The event holds the port and the query string as sent, without the path.
  auto ev = app.wait_event("oauth://redirect", 5s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->dump(), json({{"port", port}, {"query", "code=abc&state=xyz"}}).dump());
  // The window is brought back after the event is sent, on another thread: it is waited for, not read at once.
  EXPECT_TRUE(testing_support::eventually([&] { return app.control("window.state")["ok"]["minimized"] == false; }));

  // An object in place of the array of strings is refused.
  auto wrong = app.command("oauth_listen", {{"page", {{"title", "x"}}}});
  EXPECT_TRUE(wrong.contains("err")) << wrong;
}

// The token and the login item are kept under the temporary home, so a second process on the same
// home sees what the first one set.
TEST(ShellCommands, TokenAndLoginItemAcrossLaunches) {
  TempHome home;
  {
    AppProcess app({}, home.env());
    EXPECT_EQ(app.command("session_token_get")["ok"], nullptr);
    EXPECT_EQ(app.command("session_token_set", {{"token", "tok-1"}})["ok"], nullptr);
    EXPECT_EQ(app.command("autostart_enabled")["ok"], false);
    // autostart_set answers with the resulting enabled state: true here and false at the end.
    EXPECT_EQ(app.command("autostart_set", {{"enabled", true}})["ok"], true);
    // The app quits over the control channel and a zero exit is awaited, so the first process is
    // gone before the second one reads the stored state.
    app.control("quit");
    ASSERT_EQ(app.wait_exit(5s), 0);
  }
  AppProcess app({}, home.env());
  EXPECT_EQ(app.command("session_token_get")["ok"], "tok-1");
  EXPECT_EQ(app.command("autostart_enabled")["ok"], true);
  // Enabling writes a desktop entry under .config/autostart whose command line ends in
  // --minimized, so a start at login opens hidden.
  auto entry = base::read_file(home.root() / ".config/autostart/com.corvelline.velmorak.desktop").value();
  EXPECT_NE(entry.find(" --minimized\n"), std::string::npos) << entry;
  EXPECT_EQ(app.command("session_token_set", json::object())["ok"], nullptr);  // no key: deletes
  EXPECT_EQ(app.command("session_token_get")["ok"], nullptr);
  EXPECT_EQ(app.command("autostart_set", {{"enabled", false}})["ok"], false);
}

}  // namespace
