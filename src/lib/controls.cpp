/*
 * Answers test and automation controls by name. Each request names a control and carries JSON
 * args, and exactly one reply goes back through the ReplyFn, either Ok with a JSON text or Err
 * with a message. Window, deep-link, shortcut, upload-timing and dialog controls act on the App
 * directly, and any name beginning "tray." goes to the menu-bar handler. Unknown names answer an
 * error rather than being ignored.
 */
#include "lib/controls.hpp"

#include "lib/events.hpp"
#include "tray/tray.hpp"
#include "upload/upload.hpp"

namespace run {

namespace {

// Ok carries the value serialized with `dump`, so the default answer is the text "null".
void ok(const shell::ReplyFn& reply, const nlohmann::json& value = nullptr) {
  reply({shell::FrontEndReply::Kind::Ok, value.dump()});
}
void err(const shell::ReplyFn& reply, std::string text) { reply({shell::FrontEndReply::Kind::Err, std::move(text)}); }

// The menu-bar icon: "tray.state" describes it, "tray.click" {"id"} clicks a menu item (answers whether the click
// reached an enabled item), "tray.icon" {"event","button","state"} is the pointer on the icon (a left click's
// release by default), "tray.png" {"path"} writes its image.
void tray_control(shell::App& app, const std::string& name, const nlohmann::json& args, const shell::ReplyFn& reply) {
  // The icon pointer is copied out under `items_mu` and used after the lock is released; the
  // shared_ptr keeps the icon alive meanwhile.
  std::shared_ptr<shell::TrayIcon> icon;
  {
    auto& t = app.state<tray::Tray>();
    std::lock_guard lock(t.items_mu);
    if (t.items) icon = t.items->icon;
  }
  if (!icon) return err(reply, "no menu-bar icon");
  // A missing or non-string key yields the fallback, so an empty args object gives a left-button
  // click release.
  auto text = [&](const char* key, const char* fallback) -> std::string {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  if (name == "tray.state") return ok(reply, icon->describe());
  // A missing `id` clicks the item with an empty id; the answer is whatever `click_item` returns.
  if (name == "tray.click") return ok(reply, icon->click_item(text("id", "")));
  if (name == "tray.icon") {
    shell::IconEvent e;
    const std::string kind = text("event", "click"), button = text("button", "left"), state = text("state", "up");
    if (kind == "click") e.kind = shell::IconEvent::Kind::Click;
    else if (kind == "double-click") e.kind = shell::IconEvent::Kind::DoubleClick;
    else if (kind == "enter") e.kind = shell::IconEvent::Kind::Enter;
    else if (kind == "move") e.kind = shell::IconEvent::Kind::Move;
    else if (kind == "leave") e.kind = shell::IconEvent::Kind::Leave;
    else return err(reply, "tray.icon: unknown event " + kind);
    if (button == "left") e.button = shell::MouseButton::Left;
    else if (button == "right") e.button = shell::MouseButton::Right;
    else if (button == "middle") e.button = shell::MouseButton::Middle;
    else return err(reply, "tray.icon: unknown button " + button);
    if (state == "up") e.state = shell::ButtonState::Up;
    else if (state == "down") e.state = shell::ButtonState::Down;
    else return err(reply, "tray.icon: unknown state " + state);
    icon->icon_event(e);
    return ok(reply);
  }
  if (name == "tray.png") {
    std::string path = text("path", "");
    if (path.empty()) return err(reply, "tray.png needs path");
    auto st = icon->write_png(path);
    if (!st) return err(reply, st.error());
    return ok(reply);
  }
  // Reached by "tray." names that match none of the four controls, such as "tray.foo".
  err(reply, "unknown control " + name);
}

}  // namespace

void control(shell::App& app, const std::string& name, const nlohmann::json& args, shell::ReplyFn reply) {
  // Returns a pointer into `args`, valid only while `args` lives, or null when the key is absent
  // or not a string.
  auto text_arg = [&](const char* key) -> const std::string* {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  if (name == "window.close") {
    app.request_close();
    return ok(reply);
  }
  if (name == "window.state") return ok(reply, app.main_window().describe());
  if (name == "window.minimize") {
    app.main_window().minimize();
    return ok(reply);
  }
  if (name == "app.states") return ok(reply, app.registered());
  if (name == "deeplink.open") {
    auto it = args.find("urls");
    if (it == args.end()) return err(reply, "deeplink.open needs urls");
    // `urls` is passed on as its dumped JSON text, whatever type it is.
    on_deep_link(app, it->dump());
    return ok(reply);
  }
  if (name == "shortcut.press") {
    const std::string* shortcut = text_arg("shortcut");
    if (shortcut == nullptr) return err(reply, "shortcut.press needs shortcut");
    // A press followed by a release, so one control stands for a full keystroke.
    on_global_hotkey(app, *shortcut, true);
    on_global_hotkey(app, *shortcut, false);
    return ok(reply);
  }
  if (name == "upload.test_settings") {
    // Lets tests reach the loopback TLS server (its certificate replaces the system's authorities) and shorten the
    // upload waits; absent keys keep the production values.
    auto& transfers = app.state<upload::Transfers>();
    // Each call starts from default `SendSettings`, so keys left out now fall back to defaults
    // rather than keeping an earlier call's values; only the quit delay starts from its current
    // value.
    upload::SendSettings s;
    if (const std::string* pem = text_arg("caPem")) s.test_ca_pem = *pem;
    auto ms = [&](const char* key, std::chrono::milliseconds& field) {
      auto it = args.find(key);
      // A key is applied only when it holds an unsigned integer; any other type leaves the field
      // unchanged.
      if (it != args.end() && it->is_number_unsigned()) field = std::chrono::milliseconds(it->get<std::uint32_t>());
    };
    ms("watchdogPollMs", s.timing.watchdog_poll);
    ms("stallMs", s.timing.stall);
    // The quit delay lives on `transfers`, not in `s`, so it is read, overridden and written back
    // separately.
    std::chrono::milliseconds quit = transfers.quit_delay();
    ms("quitDelayMs", quit);
    transfers.set_quit_delay(quit);
    ms("firstPauseMs", s.timing.first_pause);
    ms("secondPauseMs", s.timing.second_pause);
    ms("tickMs", s.timing.tick);
    transfers.set_send_settings(std::move(s));
    return ok(reply);
  }
  if (name == "dialog.answer") {
    // {"id": n, "paths": [...]} chooses, {"id": n, "paths": null} cancels.
    auto id = args.find("id");
    auto paths = args.find("paths");
    if (id == args.end() || !id->is_number_unsigned() || paths == args.end()) return err(reply, "dialog.answer needs id and paths");
    std::optional<std::vector<std::filesystem::path>> chosen;
    // A `paths` value that is neither an array nor null still cancels, since `chosen` stays empty;
    // non-string elements are dropped.
    if (paths->is_array()) {
      chosen.emplace();
      for (const auto& p : *paths) {
        if (p.is_string()) chosen->emplace_back(p.get<std::string>());
      }
    }
    // `answer` returning false means no open dialog has that id.
    if (!app.dialogs().answer(id->get<std::uint64_t>(), std::move(chosen))) return err(reply, "no such dialog");
    return ok(reply);
  }
  // None of the earlier exact names begins with "tray.", so this prefix test cannot take over any
  // of them.
  if (name.starts_with("tray.")) return tray_control(app, name, args, reply);
  if (name == "quit") {
    // The reply is sent before `exit`, so the caller still gets its answer.
    ok(reply);
    app.exit(0);
    return;
  }
  err(reply, "unknown control " + name);
}

}  // namespace run
