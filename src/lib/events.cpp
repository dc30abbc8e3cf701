/*
 * Answers the shell's window, exit, second-launch, deep-link and shortcut events by calling into
 * the recorder, upload, settings and demo-movie modules. Links from a second launch are filtered
 * by deep_links_in, re-encoded as a JSON list and passed through on_deep_link, so both routes
 * share one check before show_main brings the window forward.
 */
#include "lib/events.hpp"

#include "base/json.hpp"
#include "base/url.hpp"
#include "demo_movie/demo_movie.hpp"
#include "recorder/recorder.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "upload/upload.hpp"

namespace run {

void show_main(shell::App& app) {
  auto& w = app.main_window();
  w.unminimize();
  w.show();
  w.set_focus();
}

// While recording, or with start-on-launch set, the window is hidden; otherwise busy transfers are
// stopped. In both cases the close is refused.
bool on_window_close_requested(shell::App& app, shell::Window& window) {
  // The settings are read only when nothing records.
  if (recorder::is_recording(app) || recorder_settings::current(app).start_on_launch) {
    window.hide();
    return true;
  }
  if (upload::is_busy(app)) {
    upload::stop_all(app, true);
    return true;
  }
  return false;
}

void on_run_event(shell::App& app, shell::RunEvent event) {
  if (event == shell::RunEvent::Exit) recorder::shutdown(app);
}

void on_second_instance(shell::App& app, const shell::SecondLaunch& launch) {
  show_main(app);
  // A link opened while we run starts a new process here; its addresses are handed over as a deep link.
  auto links = deep_links_in(launch.args);
  if (!links.empty()) on_deep_link(app, nlohmann::json(links).dump());
}

void on_deep_link(shell::App& app, const std::string& payload) {
  auto doc = base::json::parse_strict(payload);
  // All or nothing: one non-string or unnormalizable entry, as in ["a", 3], drops the whole event
  // before the window is shown.
  if (!doc || !doc->is_array()) return;
  std::vector<std::string> addresses;
  for (const auto& item : *doc) {
    if (!item.is_string()) return;
    auto normalized = base::url::normalize(item.get_ref<const std::string&>());
    if (!normalized) return;
    addresses.push_back(std::move(*normalized));
  }
  show_main(app);
  for (const auto& address : addresses) demo_movie::open_link(app, address);
}

void on_global_hotkey(shell::App& app, const std::string& shortcut, bool pressed) {
  // Only a press bound to an action acts; Session passes true and any other action passes false.
  if (!pressed) return;
  auto action = recorder::hotkey_for(app, shortcut);
  if (!action) return;
  recorder::on_hotkey(app, *action == recorder::HotkeyAction::Session);
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  // Index 0, the program path, is skipped; the prefix test runs on the normalized text, and that
  // text is what is kept.
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto normalized = base::url::normalize(args[i]);
    if (normalized && normalized->rfind("velmorak:", 0) == 0) links.push_back(*normalized);
  }
  return links;
}

}  // namespace run
