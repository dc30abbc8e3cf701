#pragma once
// What the test programs that keep time (the flasher, the time-code drawer) share: the monotonic clock in
// nanoseconds, a sleep to an instant of it, and a log whose every line is flushed at once, so a test reading it
// meanwhile sees each event as it happens.
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace timed_program {

inline std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

inline void sleep_until_ns(std::int64_t at) {
  timespec t{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
  }
}

class Log {
 public:
  explicit Log(const std::string& path) : f_(std::fopen(path.c_str(), "w")) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  bool ok() const { return f_ != nullptr; }
  template <class... A>
  void line(const char* format, A... args) {
    std::lock_guard lock(mu_);
    std::fprintf(f_, format, args...);
    std::fputc('\n', f_);
    std::fflush(f_);
  }

 private:
  std::FILE* f_;
  std::mutex mu_;
};

// Asks for a real-time priority where the system grants it: a picture or a beep made late is one measured wrong
// (the log tells how late each one was either way).
inline void ask_realtime_priority(Log& log) {
  sched_param param{};
  param.sched_priority = 10;
  if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) log.line("note no real-time priority");
}

}  // namespace timed_program
