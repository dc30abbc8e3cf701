#include "lib/controls.hpp"

#include "lib/events.hpp"

namespace run {

namespace {

void ok(const shell::ReplyFn& reply, const nlohmann::json& value = nullptr) {
  reply({shell::FrontEndReply::Kind::Ok, value.dump()});
}
void err(const shell::ReplyFn& reply, std::string text) { reply({shell::FrontEndReply::Kind::Err, std::move(text)}); }

}  // namespace

void control(shell::App& app, const std::string& name, const nlohmann::json& args, shell::ReplyFn reply) {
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
    on_deep_link(app, it->dump());
    return ok(reply);
  }
  if (name == "shortcut.press") {
    const std::string* shortcut = text_arg("shortcut");
    if (shortcut == nullptr) return err(reply, "shortcut.press needs shortcut");
    on_global_hotkey(app, *shortcut, true);
    on_global_hotkey(app, *shortcut, false);
    return ok(reply);
  }
  if (name == "dialog.answer") {
    // {"id": n, "paths": [...]} chooses, {"id": n, "paths": null} cancels.
    auto id = args.find("id");
    auto paths = args.find("paths");
    if (id == args.end() || !id->is_number_unsigned() || paths == args.end()) return err(reply, "dialog.answer needs id and paths");
    std::optional<std::vector<std::filesystem::path>> chosen;
    if (paths->is_array()) {
      chosen.emplace();
      for (const auto& p : *paths) {
        if (p.is_string()) chosen->emplace_back(p.get<std::string>());
      }
    }
    if (!app.dialogs().answer(id->get<std::uint64_t>(), std::move(chosen))) return err(reply, "no such dialog");
    return ok(reply);
  }
  if (name == "quit") {
    ok(reply);
    app.exit(0);
    return;
  }
  err(reply, "unknown control " + name);
}

}  // namespace run
