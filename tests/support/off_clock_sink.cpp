#include "support/off_clock_sink.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "support/av_offset.hpp"

namespace testing_support {

using namespace std::chrono_literals;

OffClockSink::OffClockSink(std::filesystem::path fifo, double ppm, int pipe_bytes)
    : fifo_(std::move(fifo)), ppm_(ppm), pipe_bytes_(pipe_bytes) {
  thread_ = std::thread([this] { run(); });
}

OffClockSink::~OffClockSink() {
  stop_ = true;
  thread_.join();
}

std::vector<std::chrono::steady_clock::time_point> OffClockSink::beeps() const {
  std::lock_guard lock(mu_);
  std::vector<std::chrono::steady_clock::time_point> out;
  const double frame_seconds = 1 / (48000.0 * (1 + ppm_ / 1e6));
  for (std::size_t i : beep_onsets(played_, 48000)) {
    auto mark = std::upper_bound(marks_.begin(), marks_.end(), i,
                                 [](std::size_t at, const auto& m) { return at < m.first; });
    if (mark == marks_.begin()) continue;
    --mark;
    out.push_back(mark->second + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(i - mark->first) *
                                                                   frame_seconds)));
  }
  return out;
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
  // The pipe's size is what the sink holds ahead of its reader (170 ms by the system's default). It shrinks only
  // while it holds less than the new size: emptied first.
  std::vector<char> buf(1 << 16);
  for (int i = 0; i < 100; ++i) {
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    if (::fcntl(fd, F_SETPIPE_SZ, pipe_bytes_) >= 0) break;
  }
  const double bytes_per_second = 48000.0 * 8 * (1 + ppm_ / 1e6);
  const auto start = std::chrono::steady_clock::now();
  double taken = 0;
  // Where the card's line of bytes meets the clock: byte `byte` of it plays at start + byte / bytes_per_second.
  auto played_at = [&](double byte) {
    return start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(byte / bytes_per_second));
  };
  bool line_broken = true;
  while (!stop_) {
    std::this_thread::sleep_for(2ms);
    const double due =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * bytes_per_second;
    // Whole frames only, so the channels never swap.
    auto want = static_cast<std::size_t>((due - taken) / 8) * 8;
    while (want > 0) {
      const ssize_t n = ::read(fd, buf.data(), std::min(want, buf.size()));
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        if (line_broken) marks_.emplace_back(played_.size(), played_at(taken));
        for (ssize_t at = 0; at + 8 <= n; at += 8) {
          float left;
          std::memcpy(&left, buf.data() + at, sizeof left);
          played_.push_back(left);
        }
      }
      line_broken = false;
      taken += static_cast<double>(n);
      want -= static_cast<std::size_t>(n);
    }
    // An empty pipe is the sink's underrun: what was not there is not owed later.
    if (want > 0) {
      taken = due - std::fmod(due - taken, 8.0);
      line_broken = true;
    }
  }
  ::close(fd);
}

}  // namespace testing_support
