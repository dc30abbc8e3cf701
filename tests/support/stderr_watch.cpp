/*
 * Sends file descriptor 2 into a pipe for the object's lifetime. A reader thread appends what
 * arrives to text_ under mu_ and wakes wait_for through cv_.
 */
#include "support/stderr_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace testing_support {

StderrWatch::StderrWatch() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  ::fflush(stderr);
  // The copy lands at descriptor 3 or higher, never on 0–2; the destructor puts it back on 2.
  saved_fd_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  read_fd_ = fds[0];
  reader_ = std::thread([this] { read(); });
}

StderrWatch::~StderrWatch() {
  ::fflush(stderr);
  ::dup2(saved_fd_, 2);
  ::close(saved_fd_);
  // A child started meanwhile may still hold the pipe: the reader ends on the flag, not on the pipe's end.
  stopping_ = true;
  reader_.join();
  ::close(read_fd_);
}

void StderrWatch::read() {
  char buf[4096];
  for (;;) {
    pollfd p{read_fd_, POLLIN, 0};
    // The 20 ms timeout lets the reader notice stopping_ even while a child still holds the write
    // end open. Data already waiting is drained before a quiet poll ends the loop.
    int ready = ::poll(&p, 1, 20);
    if (ready == 0) {
      if (stopping_) return;
      continue;
    }
    ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n <= 0) return;
    std::lock_guard lock(mu_);
    text_.append(buf, static_cast<std::size_t>(n));
    cv_.notify_all();
  }
}

bool StderrWatch::wait_for(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, scaled(limit), [&] { return text_.find(text) != std::string::npos; });
}

std::string StderrWatch::text() {
  std::lock_guard lock(mu_);
  return text_;
}

}  // namespace testing_support
