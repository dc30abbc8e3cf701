#pragma once
// The screen as the recorder needs it: the displays, the capture permission, the encoder program's screen input,
// and the free space of a folder's volume.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform {

struct Display {
  std::optional<std::string> name;
  std::uint32_t width = 0;  // physical pixels
  std::uint32_t height = 0;
  std::int32_t x = 0;  // place on the X screen (for x11grab)
  std::int32_t y = 0;
};

struct DisplayList {
  std::vector<Display> displays;
  std::optional<std::size_t> primary;  // place of the primary display in `displays`
};

// XRandR monitors of $DISPLAY, else its root window; fails when no X display opens.
base::Result<DisplayList> displays();

// Where the capture's picture comes from. Chosen per start from $VELMORAK_SCREEN_SOURCE: "avfoundation" (the
// macOS input), "x11grab" (the default here) or "testsrc" (a moving test pattern, for headless runs).
enum class ScreenSource { AvFoundation, X11Grab, TestPattern };
ScreenSource screen_source();

// The test pattern's size when no display is chosen: $VELMORAK_TEST_PATTERN_SIZE ("<width>x<height>", each even,
// 2 to 7680), else 1920x1080. A headless run that only needs some footage sets a small one: the encoder then spends a
// fraction of the time on each frame.
struct PatternSize {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
};
PatternSize test_pattern_size();

// Whether the screen may be captured: for x11grab the X display opens; the test pattern always may.
bool screen_permission(ScreenSource source);

// What the screen input needs to know of the display being captured.
struct CaptureArea {
  std::uint32_t index = 0;  // place in the display list
  std::uint32_t width = 0;  // 0: the whole screen / a default size
  std::uint32_t height = 0;
  std::int32_t x = 0;  // place on the X screen
  std::int32_t y = 0;
};

// The "-f ... -i ..." slice of the encoder's arguments for the screen input (input 0).
//
// The encoder grabs the X screen on a thread of its own once all its inputs are open, into a queue of the frames it
// has not yet taken. Two things would leave a hole in the picture at each encoder start, filled by the frame before
// it, so that whatever happens in the hole shows late by its length (30 to 140 ms on a quiet machine, up to 340 ms on
// a busy one): the frames grabbed while the input was probed, kept and followed by a pause until the thread starts;
// and a queue of eight frames, which fills while the encoder sets itself up and then stops the grabs. The probe's
// frames are dropped, and the queue holds a second of frames (at most 512 MiB of them, at least eight): on a machine
// with one core to spare, setting up and catching up takes the encoder more than half a second, and a queue of half
// a second stopped the grabs for 60 to 100 ms at a time. The queue takes memory only while the encoder is behind.
std::vector<std::string> screen_input(ScreenSource source, const std::optional<CaptureArea>& area, std::uint32_t fps,
                                      bool capture_cursor);
// Frames the screen grab's queue holds for frames of `width` x `height` at `fps`.
std::uint32_t grab_queue_frames(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// One moment read on the clocks a screen input may stamp its frames with.
struct Instant {
  std::chrono::steady_clock::time_point steady;
  std::chrono::system_clock::time_point wall;
  static Instant now() { return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()}; }
};

// Where `at` lies on the clock the source stamps its frames with, so the picture can be laid on a timeline that
// begins at `at`: x11grab stamps each frame with the wall clock when it grabs it, avfoundation with the host's
// monotonic clock. None for the test pattern, whose stamps begin at zero with its first frame.
std::optional<std::chrono::microseconds> frame_clock_at(ScreenSource source, const Instant& at);

// The space available to the user on the volume of `folder` (available blocks times fragment size, saturating);
// none when the file system cannot say.
std::optional<std::uint64_t> free_space(const std::filesystem::path& folder);

}  // namespace platform
