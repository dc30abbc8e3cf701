/*
 * Gives each watermark corner a word for settings JSON and reads it back, keeps the logo as
 * "watermark.png" in a folder, and builds the overlay part of a filter graph. Size and position
 * are derived from the frame's shorter side, so the logo keeps the same proportion at any
 * resolution. Each corner picks one of two x rules and one of three y rules. The results are
 * rounded and clamped to whole non-negative pixels.
 */
#include "watermark/watermark.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"

namespace watermark {

namespace {

// corner_word indexes this table by the enum's value, so the entries must stay in the same order
// as Corner's members.
constexpr std::pair<std::string_view, Corner> kCorners[] = {
    {"top-left", Corner::TopLeft},         {"top-right", Corner::TopRight},
    {"bottom-left", Corner::BottomLeft},   {"bottom-right", Corner::BottomRight},
    {"middle-left", Corner::MiddleLeft},
};

// Halves away from zero, then never below zero.
long long placed(double v) { return std::max(0LL, static_cast<long long>(std::round(v))); }

}  // namespace

std::string_view corner_word(Corner c) { return kCorners[static_cast<std::size_t>(c)].first; }

base::Result<Corner> read_corner(const nlohmann::json& v) {
  // A one-key object whose value is not null is refused here; one with a null value goes on to
  // read_enum.
  if (v.is_object() && v.size() == 1 && !v.begin()->is_null())
    return base::fail("invalid type: map with a value, expected a unit variant");
  return base::json::read_enum(v, kCorners);
}

base::Result<std::optional<Corner>> read_optional_corner(const nlohmann::json& v) {
  // JSON null means no corner, not an error.
  if (v.is_null()) return std::optional<Corner>{};
  VEL_TRY(Corner c, read_corner(v));
  return std::optional<Corner>{c};
}

std::optional<std::filesystem::path> install(const std::filesystem::path& folder) {
  constexpr std::string_view kName = "watermark.png";
  // Only a real folder of ours is written in: behind a link at its name may be a folder of the user's.
  auto dir = base::Dir::open(folder);
  if (!dir) {
    base::diag("recorder: could not write the watermark: " + dir.error().text);
    return std::nullopt;
  }
  auto logo = logo_png();
  // Reads at most one byte past the logo's size, so a longer file compares unequal. An identical
  // file is left unwritten.
  if (auto existing = dir->read_file(kName, logo.size() + 1); existing && *existing == logo) return dir->path() / kName;
  if (auto st = dir->write_atomic(kName, logo); !st) {
    base::diag("recorder: could not write the watermark: " + st.error());
    return std::nullopt;
  }
  return dir->path() / kName;
}

// Worked example at 1920x1080: l=1080, s=0.5, u=1, lw=210, lh=62, m=M=40, a=28. Top-right x =
// 1880+12-210 = 1682; bottom y = 20+1040-62 = 998; middle-left y = 525-12 = 513.
std::string filter(std::uint64_t input, std::uint32_t width, std::uint32_t height, Corner corner) {
  const double W = width, H = height;
  const double l = std::min(W, H);
  const double s = l / 2160.0, u = l / 1080.0;
  // Twice a rounded value, and at least 2, so the scaled logo's width and height are always even.
  const double lw = std::max(2.0, 2.0 * std::round(210.0 * s));
  const double lh = std::max(2.0, 2.0 * std::round(62.0 * s));
  const double m = 40.0 * u;
  // Only portrait frames raise the bottom margin. At 1080x1920 it becomes max(40, 230.4) = 230.4.
  const double M = H > W ? std::max(m, 0.12 * H) : m;
  const double a = m - 24.0 * s;
  double x = 0, y = 0;
  switch (corner) {
    case Corner::TopLeft:
    case Corner::BottomLeft:
    case Corner::MiddleLeft:
      x = a;
      break;
    case Corner::TopRight:
    case Corner::BottomRight:
      x = (W - m) + 24.0 * s - lw;
      break;
  }
  switch (corner) {
    case Corner::TopLeft:
    case Corner::TopRight:
      y = a;
      break;
    case Corner::MiddleLeft:
      y = (H - 30.0 * u) * 0.5 - 24.0 * s;
      break;
    case Corner::BottomLeft:
    case Corner::BottomRight:
      y = 40.0 * s + (H - M) - lh;
      break;
  }
  return fmt::format("[pic];[{}:v]scale={}:{},format=rgba[wm];[pic][wm]overlay={}:{}:format=auto", input,
                     static_cast<long long>(lw), static_cast<long long>(lh), placed(x), placed(y));
}

}  // namespace watermark
