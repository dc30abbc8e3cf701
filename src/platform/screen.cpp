/*
 * Answers screen questions for X11: it lists monitors through XRandR 1.5 or, failing that, takes
 * the root window as one unnamed display. It also picks a capture source from an environment
 * variable and builds the encoder's input arguments for it. Every Xlib call goes through
 * open_display while x_mu is held, and the first call installs an error handler that does not end
 * the process. The remaining functions size the grab queue, choose which clock a source's frame
 * times follow, and report the free space of a folder.
 */
#include "platform/screen.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <sys/statvfs.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>

namespace platform {

namespace {

// Lets an XDisplay close its connection when it goes out of scope; a null display is skipped.
struct DisplayCloser {
  void operator()(::Display* d) const {
    if (d != nullptr) XCloseDisplay(d);
  }
};
using XDisplay = std::unique_ptr<::Display, DisplayCloser>;

// Every use of Xlib here runs under this lock, one connection at a time.
std::mutex x_mu;

// A protocol error (say a monitor that went away during the query) must not end the process, which is what
// Xlib's own handler does; the query then answers what it can.
int ignore_x_error(::Display*, XErrorEvent*) { return 0; }

// Callers hold x_mu. Answers null when DISPLAY is unset or empty, or when the server cannot be
// opened. The handler is installed once per process, before the first connection is made.
XDisplay open_display() {
  static std::once_flag handler;
  std::call_once(handler, [] { XSetErrorHandler(ignore_x_error); });
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return nullptr;
  return XDisplay(XOpenDisplay(name));
}

// Answers nullopt when the extension is absent, older than 1.5, or lists no monitors, so the
// caller falls back to the root window. Passing True asks for active monitors only.
std::optional<DisplayList> randr_monitors(::Display* dpy, Window root) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &event_base, &error_base) || !XRRQueryVersion(dpy, &major, &minor)) return std::nullopt;
  if (major < 1 || (major == 1 && minor < 5)) return std::nullopt;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(dpy, root, True, &count);
  if (monitors == nullptr) return std::nullopt;
  DisplayList list;
  for (int i = 0; i < count; ++i) {
    const auto& m = monitors[i];
    Display d;
    // A monitor whose name is None, or whose atom name is empty, keeps an empty name.
    if (m.name != None) {
      if (char* n = XGetAtomName(dpy, m.name); n != nullptr) {
        if (*n != '\0') d.name = n;
        XFree(n);
      }
    }
    // A zero or negative size from the server is stored as 0 rather than wrapping around as
    // unsigned.
    d.width = m.width > 0 ? static_cast<std::uint32_t>(m.width) : 0;
    d.height = m.height > 0 ? static_cast<std::uint32_t>(m.height) : 0;
    d.x = m.x;
    d.y = m.y;
    // Only the first monitor marked primary is kept; its index is the size of the list before it
    // is pushed.
    if (m.primary && !list.primary) list.primary = list.displays.size();
    list.displays.push_back(std::move(d));
  }
  XRRFreeMonitors(monitors);
  if (list.displays.empty()) return std::nullopt;
  return list;
}

}  // namespace

// When XRandR gives no list, the fallback always names entry 0 as the primary display.
base::Result<DisplayList> displays() {
  std::lock_guard lock(x_mu);
  XDisplay dpy = open_display();
  if (!dpy) return base::fail("no X display");
  Window root = DefaultRootWindow(dpy.get());
  if (auto list = randr_monitors(dpy.get(), root)) return *list;
  // Without monitors from XRandR the root window is the one display; it has no name.
  int screen = DefaultScreen(dpy.get());
  DisplayList list;
  Display d;
  d.width = static_cast<std::uint32_t>(DisplayWidth(dpy.get(), screen));
  d.height = static_cast<std::uint32_t>(DisplayHeight(dpy.get(), screen));
  list.displays.push_back(d);
  list.primary = 0;
  return list;
}

// Any other value, unset included, means X11 grabbing.
ScreenSource screen_source() {
  const char* v = std::getenv("VELMORAK_SCREEN_SOURCE");
  std::string_view s = v == nullptr ? "" : v;
  if (s == "testsrc") return ScreenSource::TestPattern;
  if (s == "avfoundation") return ScreenSource::AvFoundation;
  return ScreenSource::X11Grab;
}

// Expects "WxH" with each side even and from 2 to 7680. "1280x720" gives {1280, 720}, while
// "1280x721", "1280", or a trailing character give the default size.
PatternSize test_pattern_size() {
  const char* v = std::getenv("VELMORAK_TEST_PATTERN_SIZE");
  if (v == nullptr) return {};
  const std::string_view text = v;
  const auto x = text.find('x');
  if (x == std::string_view::npos) return {};
  auto dimension = [](std::string_view part) -> std::optional<std::uint32_t> {
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || end != part.data() + part.size() || n < 2 || n > 7680 || n % 2 != 0) return std::nullopt;
    return n;
  };
  const auto w = dimension(text.substr(0, x));
  const auto h = dimension(text.substr(x + 1));
  if (!w || !h) return {};
  return {*w, *h};
}

// For X11 grabbing, permission means a display can be opened right now.
bool screen_permission(ScreenSource source) {
  switch (source) {
    case ScreenSource::X11Grab: {
      std::lock_guard lock(x_mu);
      return open_display() != nullptr;
    }
    case ScreenSource::TestPattern:
    case ScreenSource::AvFoundation:
      // No screen-capture permission exists to ask for here; the encoder reports a missing input itself.
      return true;
  }
  return false;
}

std::vector<std::string> screen_input(ScreenSource source, const std::optional<CaptureArea>& area, std::uint32_t fps,
                                      bool capture_cursor) {
  // The area's index is used only by AvFoundation, to pick a screen; the other sources ignore it.
  const std::uint32_t index = area ? area->index : 0;
  switch (source) {
    case ScreenSource::AvFoundation:
      return {"-f", "avfoundation", "-capture_cursor", capture_cursor ? "1" : "0", "-framerate", std::to_string(fps),
              "-pixel_format", "nv12", "-i", fmt::format("Capture screen {}:none", index)};
    case ScreenSource::TestPattern: {
      const PatternSize pattern = test_pattern_size();
      // A side of the area narrower than 2 falls back to the configured test pattern's side.
      std::uint32_t w = area && area->width >= 2 ? area->width : pattern.width;
      std::uint32_t h = area && area->height >= 2 ? area->height : pattern.height;
      return {"-re", "-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}:rate={}", w, h, fps)};
    }
    case ScreenSource::X11Grab: {
      const char* env = std::getenv("DISPLAY");
      std::string display = env == nullptr ? "" : env;
      // A region is grabbed only when both sides are at least 2; otherwise the whole display is
      // grabbed without -video_size.
      const bool sized = area && area->width >= 2 && area->height >= 2;
      // The whole screen, of a size not known here, is taken to be a common one.
      const std::uint32_t queue =
          sized ? grab_queue_frames(area->width, area->height, fps) : grab_queue_frames(1920, 1080, fps);
      std::vector<std::string> args{"-thread_queue_size", std::to_string(queue), "-fflags", "nobuffer",
                                    "-f", "x11grab", "-draw_mouse", capture_cursor ? "1" : "0",
                                    "-framerate", std::to_string(fps)};
      if (sized) {
        // The input reads as display, then "+x,y", for example ":0+100,50".
        args.insert(args.end(), {"-video_size", fmt::format("{}x{}", area->width, area->height), "-i",
                                 fmt::format("{}+{},{}", display, area->x, area->y)});
        return args;
      }
      args.insert(args.end(), {"-i", display});
      return args;
    }
  }
  return {};
}

// Computes max(8, min(fps, 512 MiB / frame bytes)) at 4 bytes a pixel. For 1920x1080 at 60 fps, a
// frame is 8,294,400 bytes, the byte limit is 64, and the result is 60. For 7680x4320 the byte
// limit drops to 4, which is raised to 8.
std::uint32_t grab_queue_frames(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  constexpr std::uint64_t kMostBytes = 512ull << 20;
  constexpr std::uint32_t kLeast = 8;  // the encoder's own
  const std::uint64_t frame_bytes = std::max<std::uint64_t>(std::uint64_t{width} * height * 4, 1);
  const std::uint64_t by_time = fps;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(kLeast, std::min(by_time, kMostBytes / frame_bytes)));
}

// Gives the system-clock time for X11 grabbing and the steady-clock time for AvFoundation, both in
// microseconds since that clock's epoch. The test pattern has no frame clock.
std::optional<std::chrono::microseconds> frame_clock_at(ScreenSource source, const Instant& at) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  switch (source) {
    case ScreenSource::X11Grab: return duration_cast<microseconds>(at.wall.time_since_epoch());
    case ScreenSource::AvFoundation: return duration_cast<microseconds>(at.steady.time_since_epoch());
    case ScreenSource::TestPattern: return std::nullopt;
  }
  return std::nullopt;
}

// Counts bytes open to unprivileged users (f_bavail blocks times f_frsize). A product that
// overflows saturates at the largest value, and a statvfs failure gives nullopt.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  std::uint64_t blocks = st.f_bavail, frag = st.f_frsize, out = 0;
  if (__builtin_mul_overflow(blocks, frag, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace platform
