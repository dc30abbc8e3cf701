#pragma once
// A sound sink whose clock runs off, as a cheap sound card's does, or that plays late, as a Bluetooth headset does: a
// pipe sink of a sound server, whose pipe is read here at 48000 stereo float frames a second times (1 + ppm / 10^6),
// from a thread of its own. The sink holds as much ahead of its reader as the pipe takes.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

class OffClockSink {
 public:
  // Reads `fifo` (the sink's pipe, once the sink made it) until the object goes. A pipe of two pages holds about
  // 20 ms, as a sound card does; a larger one makes an output with that much more latency.
  OffClockSink(std::filesystem::path fifo, double ppm, int pipe_bytes = 8192);
  OffClockSink(const OffClockSink&) = delete;
  OffClockSink& operator=(const OffClockSink&) = delete;
  ~OffClockSink();

  // When each of the flasher's beeps so far began to play on this card, by the card's own clock: where a recording
  // should lay it, whatever the sound server reported to the flasher or to the recorder.
  std::vector<std::chrono::steady_clock::time_point> beeps() const;

 private:
  void run();
  std::filesystem::path fifo_;
  double ppm_;
  int pipe_bytes_;
  mutable std::mutex mu_;
  std::vector<float> played_;  // the left channel of everything read
  // Where the card's line of time starts again (after an underrun): the index in `played_`, and when it played.
  std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> marks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
