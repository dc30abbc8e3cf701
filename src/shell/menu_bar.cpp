/*
 * Models the menu-bar icon and its items, and draws and PNG-encodes images for it. A TrayIcon's
 * menu and handlers are fixed at construction; only the tooltip, the image and each item's text or
 * enabled state change, each guarded by its own lock. encode_png builds the signature, an IHDR,
 * one zlib-compressed IDAT of unfiltered rows and an IEND, each chunk length-prefixed and
 * CRC-checked.
 */
#include "shell/menu_bar.hpp"

#include <zlib.h>

#include <cmath>

#include "base/fs.hpp"

namespace shell {

namespace {

// Writes big-endian, most significant byte first, as PNG requires.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void put_chunk(std::string& out, const char (&type)[5], const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, hence the joined body.
  std::string body(type, 4);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(
                   ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
  float dx = bx - ax, dy = by - ay;
  // t is the point's projection onto the segment as a fraction of its length, clamped to [0,1] so
  // that points beyond either end measure to that end.
  float t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = std::fmax(0.0f, std::fmin(1.0f, t));
  float ex = ax + t * dx - px, ey = ay + t * dy - py;
  return std::sqrt(ex * ex + ey * ey);
}

}  // namespace

Image default_window_icon() {
  // A light "V" on a dark disc, transparent around it.
  constexpr std::uint32_t n = 32;
  Image img{n, n, std::vector<std::uint8_t>(n * n * 4, 0)};
  for (std::uint32_t y = 0; y < n; ++y) {
    for (std::uint32_t x = 0; x < n; ++x) {
      // Samples at pixel centres: pixel (0,0) is measured at (0.5,0.5), about 21.9 from (16,16),
      // outside the disc of radius 15, so corners stay fully transparent.
      float px = static_cast<float>(x) + 0.5f, py = static_cast<float>(y) + 0.5f;
      float dc = std::hypot(px - 16.0f, py - 16.0f);
      std::uint8_t* p = &img.rgba[(y * n + x) * 4];
      if (dc > 15.0f) continue;
      // The two strokes meet at (16,24); a pixel within 2.2 of either stroke is light, and the
      // other pixels on the disc are dark and opaque.
      bool stroke = std::fmin(segment_distance(px, py, 9.0f, 9.0f, 16.0f, 24.0f),
                              segment_distance(px, py, 16.0f, 24.0f, 23.0f, 9.0f)) <= 2.2f;
      p[0] = stroke ? 244 : 24;
      p[1] = stroke ? 244 : 24;
      p[2] = stroke ? 245 : 27;
      p[3] = 255;
    }
  }
  return img;
}

std::string encode_png(const Image& image) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put_u32(ihdr, image.width);
  put_u32(ihdr, image.height);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, adaptive filters, no interlace
  put_chunk(out, "IHDR", ihdr);

  const std::size_t row = static_cast<std::size_t>(image.width) * 4;
  std::string raw;
  raw.reserve((row + 1) * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    raw.push_back('\0');  // filter: none
    // Rows missing from a short rgba buffer are written as zeros, so the image keeps its declared
    // height.
    if (row != 0 && image.rgba.size() >= (y + 1) * row)
      raw.append(reinterpret_cast<const char*>(image.rgba.data()) + y * row, row);
    else
      raw.append(row, '\0');
  }
  // compressBound gives the worst-case size; compress2 writes the real size back, which is then
  // used to trim idat.
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string idat(size, '\0');
  ::compress2(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  idat.resize(size);
  put_chunk(out, "IDAT", idat);
  put_chunk(out, "IEND", {});
  return out;
}

void MenuItem::set_text(std::string text) {
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}
void MenuItem::set_enabled(bool enabled) {
  std::lock_guard lock(mu_);
  enabled_ = enabled;
}
std::string MenuItem::text() const {
  std::lock_guard lock(mu_);
  return text_;
}
bool MenuItem::enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

TrayIcon::TrayIcon(Options o)
    : id_(std::move(o.id)),
      menu_(std::move(o.menu)),
      menu_on_left_click_(o.menu_on_left_click),
      on_menu_(std::move(o.on_menu)),
      on_icon_(std::move(o.on_icon)),
      tooltip_(std::move(o.tooltip)),
      icon_(std::move(o.icon)) {}

void TrayIcon::set_tooltip(std::string tooltip) {
  std::lock_guard lock(mu_);
  tooltip_ = std::move(tooltip);
}
void TrayIcon::set_icon(std::optional<Image> icon) {
  std::lock_guard lock(mu_);
  icon_ = std::move(icon);
}
std::string TrayIcon::tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}
std::optional<Image> TrayIcon::icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

bool TrayIcon::click_item(const std::string& id) const {
  for (const auto& e : menu_) {
    if (e && e->id() == id) {
      // A found but disabled item, or a missing handler, ends the search rather than trying later
      // items with the same id.
      if (!e->enabled() || !on_menu_) return false;
      on_menu_(id);
      return true;
    }
  }
  return false;
}

void TrayIcon::icon_event(const IconEvent& event) const {
  if (on_icon_) on_icon_(event);
}

nlohmann::json TrayIcon::describe() const {
  nlohmann::json menu = nlohmann::json::array();
  for (const auto& e : menu_) {
    if (!e) {
      menu.push_back("separator");
      continue;
    }
    menu.push_back({{"id", e->id()}, {"text", e->text()}, {"enabled", e->enabled()}});
  }
  // The items are read before this lock is taken, each under its own mutex.
  std::lock_guard lock(mu_);
  nlohmann::json icon = nullptr;
  if (icon_) icon = {{"width", icon_->width}, {"height", icon_->height}};
  return {{"id", id_}, {"tooltip", tooltip_}, {"icon", icon}, {"menuOnLeftClick", menu_on_left_click_},
          {"menu", menu}};
}

base::Status TrayIcon::write_png(const std::filesystem::path& path) const {
  auto img = icon();
  if (!img) return base::fail("the menu-bar icon has no image");
  return base::write_atomic(path, encode_png(*img));
}

}  // namespace shell
