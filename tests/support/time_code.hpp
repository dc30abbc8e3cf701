#pragma once
// A moving picture whose every change a recording can be checked for: the time-code drawer program
// (time_code_drawer) puts a new picture on an X screen at fixed instants, each carrying its index, and a recording is
// read back frame by frame into the index each frame shows. Where a frame shows an index older than the one before,
// the recording went back in time; where one index stays longer than the drawer kept it, the recording missed the
// grabs in between and stood the last one in for them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"

namespace testing_support {

// The drawer program, run for a test or a benchmark: it draws on `display` a new picture every `interval` until it is
// stopped, and with `tone` (a gain) plays a quiet continuous 440 Hz tone into `sink` of the sound server at `server`.
class TimeCodeDrawer {
 public:
  struct Options {
    std::chrono::microseconds interval{33333};
    std::string server, sink;
    double tone = 0;
  };
  struct Drawn {
    std::chrono::steady_clock::time_point at;  // its instant
    double late_ms = 0;                        // on screen by this long after its instant
  };

  static base::Result<TimeCodeDrawer> start(const std::string& display, const std::filesystem::path& log,
                                            const Options& options);
  TimeCodeDrawer() = default;
  TimeCodeDrawer(TimeCodeDrawer&&) = default;
  TimeCodeDrawer& operator=(TimeCodeDrawer&&) = default;

  void stop() { child_ = base::Child(); }
  std::chrono::microseconds interval() const { return interval_; }
  // The pictures drawn so far, by index.
  std::map<std::int64_t, Drawn> drawn() const;
  // The tone's stream: when it was lost or could not open (steady clock), from the log.
  std::vector<std::chrono::steady_clock::time_point> tone_breaks() const;

 private:
  base::Child child_;
  std::filesystem::path log_;
  std::chrono::microseconds interval_{0};
};

struct CodedFrame {
  double at = 0;           // its stamp in the recording (s)
  std::int64_t index = -1;  // the drawer's index it shows; -1 where its cells do not read
};

struct TimeCodes {
  std::string error;  // set when the file could not be read
  double frame = 0;   // the usual distance between frames (s)
  std::vector<CodedFrame> frames;
};

// Reads every frame of `media`'s first picture stream as stored (no rate conversion). An index is told by its low
// fifteen bits: each is taken as the full index nearest to the one of the next readable frame, the last frame's as
// the newest of `drawn` with those bits.
TimeCodes read_time_codes(const std::filesystem::path& media, const std::map<std::int64_t, TimeCodeDrawer::Drawn>& drawn);

// The runs of one index in a row of frames.
struct Hold {
  std::size_t first = 0;  // the run's first frame
  std::size_t count = 0;  // frames in the run
  std::int64_t index = -1;
};
std::vector<Hold> holds(const std::vector<CodedFrame>& frames, std::size_t from, std::size_t to);

}  // namespace testing_support
