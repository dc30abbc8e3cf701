#include "support/off_clock_sink.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

OffClockSink::OffClockSink(std::filesystem::path fifo, double ppm) : fifo_(std::move(fifo)), ppm_(ppm) {
  thread_ = std::thread([this] { run(); });
}

OffClockSink::~OffClockSink() {
  stop_ = true;
  thread_.join();
}

void OffClockSink::run() {
  int fd = -1;
  while (!stop_ && fd < 0) {
    fd = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(10ms);
  }
  if (fd < 0) return;
  // Read on time even on a busy machine, where the system allows it.
  sched_param param{};
  param.sched_priority = 10;
  ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
  // A pipe of two pages: the sink holds about 20 ms ahead of its reader, as a sound card does, not 170 ms. The pipe
  // shrinks only while it holds less than the new size: emptied first.
  std::vector<char> buf(1 << 16);
  for (int i = 0; i < 100; ++i) {
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    if (::fcntl(fd, F_SETPIPE_SZ, 8192) >= 0) break;
  }
  const double bytes_per_second = 48000.0 * 8 * (1 + ppm_ / 1e6);
  const auto start = std::chrono::steady_clock::now();
  double taken = 0;
  while (!stop_) {
    std::this_thread::sleep_for(2ms);
    const double due =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * bytes_per_second;
    // Whole frames only, so the channels never swap.
    auto want = static_cast<std::size_t>((due - taken) / 8) * 8;
    while (want > 0) {
      const ssize_t n = ::read(fd, buf.data(), std::min(want, buf.size()));
      if (n <= 0) break;
      taken += static_cast<double>(n);
      want -= static_cast<std::size_t>(n);
    }
    // An empty pipe is the sink's underrun: what was not there is not owed later.
    if (want > 0) taken = due - std::fmod(due - taken, 8.0);
  }
  ::close(fd);
}

}  // namespace testing_support
