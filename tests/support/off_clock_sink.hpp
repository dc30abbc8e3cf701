#pragma once
// A sound sink whose clock runs off, as a cheap sound card's does: a pipe sink of a sound server, whose pipe is read
// here at 48000 stereo float frames a second times (1 + ppm / 10^6), from a thread of its own.
#include <atomic>
#include <filesystem>
#include <thread>

namespace testing_support {

class OffClockSink {
 public:
  // Reads `fifo` (the sink's pipe, once the sink made it) until the object goes.
  OffClockSink(std::filesystem::path fifo, double ppm);
  OffClockSink(const OffClockSink&) = delete;
  OffClockSink& operator=(const OffClockSink&) = delete;
  ~OffClockSink();

 private:
  void run();
  std::filesystem::path fifo_;
  double ppm_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
