#pragma once
// How far a recording's sound lies from its picture, read from what it shows: the flashes and beeps of the flasher
// program (av_flasher), each pair made at one instant. The picture's onset is the first frame that shows a flash, at
// the stamp a player shows it; the sound's onset is the first loud sample of a beep, at its stamp (the stamp of its
// block plus the samples before it in the block), by which a player keeps the clock it shows the picture on.
//
// A frame is taken between two grabs, so a perfect recording still shows each flash up to one frame after its
// instant: its offsets spread over one frame, about half a frame below zero in the middle.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"

namespace testing_support {

class Flasher;

struct FlashPair {
  int code = 0;          // the flash's index as its picture carries it (the flasher's index, 12 bits)
  double at = 0;         // the flash's onset in the recording (s)
  double offset_ms = 0;  // sound minus picture; below zero the sound comes first
};

struct OffsetStats {
  std::size_t count = 0;
  double median = 0, min = 0, max = 0;  // ms
};

struct AvOffsets {
  std::string error;        // set when the file could not be read or lacks a stream
  double frame = 0;         // the usual distance between frames (s)
  double start = 0;         // the first frame's stamp (s)
  double end = 0;           // the last frame's stamp (s)
  std::size_t flashes = 0;  // flash onsets seen
  std::size_t beeps = 0;    // beep onsets heard
  std::vector<FlashPair> pairs;  // each flash with the nearest beep within 400 ms, in the recording's order
  std::vector<FlashPair> lone;   // the flashes without a beep that near (offset 0)

  // Over the pairs that `keep` accepts (all by default).
  OffsetStats stats(const std::function<bool(const FlashPair&)>& keep = {}) const;
  // One line per window of `seconds` of the recording.
  std::string windows(double seconds) const;
  std::string describe() const;
  // Leaves out the pairs (and lone flashes) whose flash the flasher drew, or whose beep it played, more than
  // `limit_ms` off its instant (a busy machine) or does not know; answers how many pairs it left out. A lone flash
  // whose beep was never played is left out too.
  std::size_t drop_untimely(const Flasher& flasher, double limit_ms);
  // Takes each pair's offset against when its beep really played (`played`: the beeps' onsets as the sound card's
  // own clock put them, within 100 ms of their flash's instant) instead of the instant the flasher put it into the
  // sink, and leaves out the pairs whose beep is not among them: for recordings that lay sound where the card plays
  // it. Answers each beep's lateness, in ms.
  std::vector<double> against_played(const Flasher& flasher,
                                     const std::vector<std::chrono::steady_clock::time_point>& played);
};

AvOffsets av_offsets(const std::filesystem::path& media);

// Where the flasher's beeps begin in `samples` (one channel at `rate`): the index of each first loud sample.
std::vector<std::size_t> beep_onsets(const std::vector<float>& samples, std::uint32_t rate);

// The integer after `key` in a line of a log or of the encoder's output, if any.
std::optional<std::int64_t> log_field(const std::string& line, const std::string& key);

std::string describe(const OffsetStats& s);

// The flasher program, run for a test or a benchmark: it flashes `display` and beeps into `sink` of the sound server
// at `server` until it is stopped. Its log tells when each flash was meant to be (steady clock) and how well each
// flash and beep kept its instant.
class Flasher {
 public:
  struct Event {
    std::chrono::steady_clock::time_point at;
    std::optional<double> late_ms;   // the flash: done by the X server that long after its instant
    std::optional<double> moved_ms;  // the beep: its play time moved that much after it was placed
    bool skipped = false;            // no beep for this flash
  };

  static base::Result<Flasher> start(const std::string& display, const std::string& server, const std::string& sink,
                                     const std::filesystem::path& log, unsigned seed = 1);
  Flasher() = default;
  Flasher(Flasher&&) = default;
  Flasher& operator=(Flasher&&) = default;

  void stop() { child_ = base::Child(); }
  // The events so far by index.
  std::map<int, Event> events() const;
  // The event of the flash whose picture carries `code`, from the flasher's full index.
  std::optional<Event> event(int code) const;
  // How well the flasher kept its instants: the worst lateness of a flash and movement of a beep, and the skips.
  std::string describe() const;

 private:
  base::Child child_;
  std::filesystem::path log_;
};

}  // namespace testing_support
