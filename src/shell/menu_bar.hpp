#pragma once
// The menu-bar icon of this platform: a model of its menu items, tooltip and image that the stdio front end can
// show and click. Every request on it succeeds; its image can be written as a PNG file.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace shell {

// An RGBA image: rows from the top, four bytes a pixel (red, green, blue, alpha).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  bool operator==(const Image&) const = default;
};

// The application's default window icon (the bundle's 32 x 32 icon), drawn here rather than decoded from a file.
Image default_window_icon();

// The image as a PNG file (8-bit RGBA, no interlace).
std::string encode_png(const Image& image);

class MenuItem {
 public:
  MenuItem(std::string id, std::string text, bool enabled) : id_(std::move(id)), text_(std::move(text)), enabled_(enabled) {}

  const std::string& id() const { return id_; }
  void set_text(std::string text);
  void set_enabled(bool enabled);
  std::string text() const;
  bool enabled() const;

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::string text_;
  bool enabled_;
};

enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };

// What the pointer did on the icon.
struct IconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave } kind = Kind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

class TrayIcon {
 public:
  using MenuHandler = std::function<void(const std::string& id)>;
  using IconHandler = std::function<void(const IconEvent&)>;

  // One entry of the menu: an item, or a separator (null).
  using Entry = std::shared_ptr<MenuItem>;

  struct Options {
    std::string id;
    std::string tooltip;
    std::vector<Entry> menu;
    std::optional<Image> icon;
    bool menu_on_left_click = true;
    MenuHandler on_menu;
    IconHandler on_icon;
  };

  explicit TrayIcon(Options options);

  const std::string& id() const { return id_; }
  void set_tooltip(std::string tooltip);
  void set_icon(std::optional<Image> icon);
  std::string tooltip() const;
  std::optional<Image> icon() const;

  // What a click on a menu item or on the icon would deliver (on the main thread). A disabled item, or an id
  // that is not in the menu, delivers nothing: answers whether the click reached the handler.
  bool click_item(const std::string& id) const;
  void icon_event(const IconEvent& event) const;

  // {"id","tooltip","icon":{"width","height"}|null,"menuOnLeftClick","menu":[{"id","text","enabled"}|"separator"]}
  nlohmann::json describe() const;
  // Writes the current image as PNG; fails when there is none or the file cannot be written.
  base::Status write_png(const std::filesystem::path& path) const;

 private:
  const std::string id_;
  const std::vector<Entry> menu_;
  const bool menu_on_left_click_;
  const MenuHandler on_menu_;
  const IconHandler on_icon_;
  mutable std::mutex mu_;
  std::string tooltip_;
  std::optional<Image> icon_;
};

}  // namespace shell
