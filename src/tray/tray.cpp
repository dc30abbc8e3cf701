/*
 * Draws and drives the tray icon. create builds the menu items and the three icon variants and
 * stores them in Tray::items. set_state records each new recorder state from any thread and posts
 * apply_state, which enables Save and Stop only while recording and picks the icon and tooltip by
 * the state's index. tray_set_labels swaps in translated texts, then re-applies the last state so
 * new tooltips show at once. Menu and icon events come back through on_menu_event and
 * on_icon_event.
 */
#include "tray/tray.hpp"

#include <algorithm>
#include <cmath>

#include "base/json.hpp"

namespace tray {

const std::string& Tooltips::of(TrayState s) const {
  // Idle, and any value not listed, falls through to the idle text.
  switch (s) {
    case TrayState::Recording:
      return recording;
    case TrayState::Error:
      return error;
    case TrayState::Idle:
      break;
  }
  return idle;
}

base::Result<TrayLabels> read_labels(const nlohmann::json& v) {
  namespace bj = base::json;
  // Lists all seven names; the first four must be present, while the tooltip fields stay unset
  // when absent, so tray_set_labels keeps the current texts.
  VEL_TRY(auto rec, bj::Record::open(v, {"open", "save", "stop", "quit", "idle", "recording", "error"}, "TrayLabels"));
  TrayLabels l;
  VEL_TRY(l.open, rec.required("open", bj::read_string));
  VEL_TRY(l.save, rec.required("save", bj::read_string));
  VEL_TRY(l.stop, rec.required("stop", bj::read_string));
  VEL_TRY(l.quit, rec.required("quit", bj::read_string));
  VEL_TRY(l.idle, rec.optional("idle", bj::read_string));
  VEL_TRY(l.recording, rec.optional("recording", bj::read_string));
  VEL_TRY(l.error, rec.optional("error", bj::read_string));
  return l;
}

shell::Image with_dot(const shell::Image& image, std::uint32_t colour) {
  shell::Image out = image;
  if (out.width == 0 || out.height == 0) return out;
  // Guards the pixel indexing below: with fewer than width*height*4 bytes, a write would run past
  // the buffer.
  if (out.rgba.size() / 4 / out.width < out.height) return out;  // not a whole image: leave it as it is
  const float w = static_cast<float>(out.width), h = static_cast<float>(out.height);
  const float m = std::min(w, h);
  // The ring is at least one pixel wide. For a 16×16 icon, 0.06*16 = 0.96 is raised to 1.
  const float ring = std::max(0.06f * m, 1.0f);
  const float r = 0.24f * m;
  // The centre sits so the ring's outer edge meets the right and bottom borders. For 32×32: m =
  // 32, ring = 1.92, r = 7.68, cx = cy = 32 − 1.92 − 7.68 = 22.4, and 22.4 + 7.68 + 1.92 = 32.
  const float cx = w - ring - r, cy = h - ring - r;
  const std::uint8_t red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      // Distances are measured from pixel centres, hence the 0.5.
      const float dx = static_cast<float>(x) + 0.5f - cx, dy = static_cast<float>(y) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy);
      std::uint8_t* p = &out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4];
      if (d <= r) {
        p[0] = red, p[1] = green, p[2] = blue, p[3] = 255;
      } else if (d <= r + ring) {
        // Ring pixels become opaque white; pixels beyond r + ring keep the source image.
        p[0] = p[1] = p[2] = p[3] = 255;
      }
    }
  }
  return out;
}

base::Status create(shell::App& app) { return create(app, shell::default_window_icon()); }

base::Status create(shell::App& app, std::optional<shell::Image> window_icon) {
  auto& tray = app.state<Tray>();
  Items items;
  items.open = std::make_shared<shell::MenuItem>("tray-open", "Open Velmorak", true);
  items.save = std::make_shared<shell::MenuItem>("tray-save", "Save clip (F8)", false);
  items.stop = std::make_shared<shell::MenuItem>("tray-stop", "Stop recording", false);
  items.quit = std::make_shared<shell::MenuItem>("tray-quit", "Quit", true);
  std::shared_ptr<shell::MenuItem> separator;  // the same separator twice

  if (window_icon) {
    // Array order must match TrayState: 0 plain, 1 red dot, 2 amber dot.
    items.icons.emplace(std::array<shell::Image, 3>{*window_icon, with_dot(*window_icon, kRedDot),
                                                    with_dot(*window_icon, kAmberDot)});
  }

  shell::TrayIcon::Options o;
  o.id = "main";
  o.tooltip = "Velmorak";
  o.menu = {items.open, separator, items.save, items.stop, separator, items.quit};
  if (items.icons) o.icon = (*items.icons)[0];
  o.menu_on_left_click = false;
  o.on_menu = [&app](const std::string& id) { on_menu_event(app, id); };
  o.on_icon = [&app](const shell::IconEvent& e) { on_icon_event(app, e); };
  items.icon = std::make_shared<shell::TrayIcon>(std::move(o));

  // The items are built without a lock and only stored under items_mu. A second create replaces
  // the earlier items.
  std::lock_guard lock(tray.items_mu);
  tray.items = std::move(items);
  return {};
}

void set_state(shell::App& app, TrayState state) {
  auto& tray = app.state<Tray>();
  {
    std::lock_guard lock(tray.state_mu);
    // A repeated state posts nothing. The first report always posts, because the state starts as
    // none.
    if (tray.state == state) return;
    tray.state = state;
  }
  // The task carries its own value, so changes in a row are shown in the order they were reported.
  app.post([&app, state] { apply_state(app, state); });
}

void apply_state(shell::App& app, TrayState state) {
  auto& tray = app.state<Tray>();
  std::lock_guard items_lock(tray.items_mu);
  if (!tray.items) return;
  const Items& items = *tray.items;
  const bool recording = state == TrayState::Recording;
  items.save->set_enabled(recording);
  items.stop->set_enabled(recording);
  std::lock_guard tooltips_lock(tray.tooltips_mu);
  // Without a window icon, only the enabled states and the tooltip change.
  if (items.icons) items.icon->set_icon((*items.icons)[static_cast<std::size_t>(state)]);
  items.icon->set_tooltip(tray.tooltips.of(state));
}

void show_window(shell::App& app) {
  auto& w = app.main_window();
  w.show();
  w.unminimize();
  w.set_focus();
}

void tray_set_labels(shell::App& app, Tray& tray, const TrayLabels& labels) {
  {
    std::lock_guard lock(tray.tooltips_mu);
    if (labels.idle) tray.tooltips.idle = *labels.idle;
    if (labels.recording) tray.tooltips.recording = *labels.recording;
    if (labels.error) tray.tooltips.error = *labels.error;
  }
  {
    std::lock_guard lock(tray.items_mu);
    if (tray.items) {
      tray.items->open->set_text(labels.open);
      tray.items->save->set_text(labels.save);
      tray.items->stop->set_text(labels.stop);
      tray.items->quit->set_text(labels.quit);
    }
  }
  // Taken before apply_state takes items_mu and tooltips_mu, which keeps the header's lock order.
  std::lock_guard lock(tray.state_mu);
  if (tray.state) apply_state(app, *tray.state);
}

void on_menu_event(shell::App& app, const std::string& id) {
  if (id == "tray-open") {
    show_window(app);
  } else if (id == "tray-save" || id == "tray-stop" || id == "tray-quit") {
    const auto& actions = app.state<Tray>().actions;
    const auto& action = id == "tray-save" ? actions.save : id == "tray-stop" ? actions.stop : actions.quit;
    // Save and Stop without an action do nothing; only Quit falls back to exiting with code 0.
    // Unknown ids are ignored.
    if (action)
      action(app);
    else if (id == "tray-quit")
      app.exit(0);
  }
}

void on_icon_event(shell::App& app, const shell::IconEvent& event) {
  // Only a left-button release counts, so one click shows the window once.
  if (event.kind == shell::IconEvent::Kind::Click && event.button == shell::MouseButton::Left &&
      event.state == shell::ButtonState::Up)
    show_window(app);
}

}  // namespace tray
