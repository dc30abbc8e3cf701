#pragma once
// The menu-bar icon and its menu: the recorder's state on the icon (plain, red dot, amber dot), a tooltip, and the
// items Open, Save clip, Stop recording and Quit.
//
// Locks, in the order they may be taken: Tray::state_mu -> Tray::items_mu -> Tray::tooltips_mu. set_state takes
// only state_mu, briefly, and never waits for the main thread, so the recorder may call it under its own lock.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/app.hpp"
#include "shell/menu_bar.hpp"

namespace tray {

// Doubles as the index into the icon and tooltip triples.
enum class TrayState : std::uint8_t { Idle = 0, Recording = 1, Error = 2 };

struct Tooltips {
  std::string idle = "Velmorak";
  std::string recording = "Velmorak: recording";
  std::string error = "Velmorak: recording stopped. Open the app to see why.";

  const std::string& of(TrayState s) const;
};

// The menu texts and, optionally, new tooltips sent by the interface in its language.
struct TrayLabels {
  std::string open, save, stop, quit;
  std::optional<std::string> idle, recording, error;
};
// Reads the record from its object or from an array of the seven values in that order.
base::Result<TrayLabels> read_labels(const nlohmann::json& v);

struct Items {
  std::shared_ptr<shell::TrayIcon> icon;
  std::optional<std::array<shell::Image, 3>> icons;  // plain, red dot, amber dot; none without a window icon
  std::shared_ptr<shell::MenuItem> open, save, stop, quit;
};

// What the menu's items do beyond the window: the recorder and the transfers sit above this module, so their calls
// are handed in at start-up. Unset actions do nothing; an unset `quit` ends the application at once.
struct MenuActions {
  std::function<void(shell::App&)> save;  // "Save clip"
  std::function<void(shell::App&)> stop;  // "Stop recording"
  std::function<void(shell::App&)> quit;  // "Quit": ends the application, after any clean-up of its own
};

struct Tray {
  MenuActions actions;  // fixed at registration; read without a lock
  std::mutex state_mu;
  std::optional<TrayState> state;  // none until the recorder first reports
  std::mutex items_mu;
  std::optional<Items> items;  // none until create succeeds
  std::mutex tooltips_mu;
  Tooltips tooltips;
};

inline constexpr std::uint32_t kRedDot = 0x2A1ADE;
inline constexpr std::uint32_t kAmberDot = 0x24A5F5;

// Builds the menu and the icon (from the application's default window icon) and stores the items. Main thread.
base::Status create(shell::App& app);
// The same with a given window icon, or none.
base::Status create(shell::App& app, std::optional<shell::Image> window_icon);
// Records the state and, when it changed, has apply_state show it on the main thread. Any thread.
void set_state(shell::App& app, TrayState state);
// Enabled states, icon and tooltip for a state. Main thread.
void apply_state(shell::App& app, TrayState state);
// A copy of the image with a dot of `colour` (0xBBGGRR) in a white ring in its lower-right corner.
shell::Image with_dot(const shell::Image& image, std::uint32_t colour);
// Shows, unminimizes and focuses the application's window.
void show_window(shell::App& app);
// Body of "tray_set_labels".
void tray_set_labels(shell::App& app, Tray& tray, const TrayLabels& labels);

// What the menu and the icon deliver.
void on_menu_event(shell::App& app, const std::string& id);
void on_icon_event(shell::App& app, const shell::IconEvent& event);

}  // namespace tray
