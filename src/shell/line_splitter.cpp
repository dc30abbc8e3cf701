#include "shell/line_splitter.hpp"

#include <algorithm>
#include <cstring>

namespace shell {

LineSplitter::LineSplitter(std::size_t max_line, std::size_t initial, std::size_t keep)
    : max_line_(max_line),
      initial_(std::max<std::size_t>(initial, 1)),
      keep_(keep),
      cap_(initial_),
      buf_(std::make_unique_for_overwrite<char[]>(cap_)) {}

std::span<char> LineSplitter::space() {
  if (tail_ == cap_) {
    // Move the current line to the front; grow when that leaves less than half the buffer free, so each byte is
    // moved a bounded number of times.
    if (head_ > 0) {
      std::memmove(buf_.get(), buf_.get() + head_, tail_ - head_);
      tail_ -= head_;
      scanned_ -= head_;
      head_ = 0;
    }
    // Past the limit plus one first buffer there is no need: a line that long has been handed on already.
    const std::size_t grown = std::min(cap_ * 2, max_line_ + initial_);
    if (cap_ - tail_ < (cap_ + 1) / 2 && grown > cap_) {
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(bigger.get(), buf_.get(), tail_);
      buf_ = std::move(bigger);
      cap_ = grown;
    }
  }
  return {buf_.get() + tail_, cap_ - tail_};
}

void LineSplitter::added(std::size_t n, const LineFn& on_line) {
  tail_ += std::min(n, cap_ - tail_);
  while (const auto* nl = static_cast<const char*>(std::memchr(buf_.get() + scanned_, '\n', tail_ - scanned_))) {
    const auto end = static_cast<std::size_t>(nl - buf_.get());
    examined_ += end + 1 - scanned_;
    if (!dropping_) on_line(std::string_view(buf_.get() + head_, end - head_));
    dropping_ = false;
    head_ = scanned_ = end + 1;
  }
  examined_ += tail_ - scanned_;
  scanned_ = tail_;
  if (dropping_) {
    head_ = scanned_ = tail_ = 0;
  } else if (tail_ - head_ > max_line_) {
    on_line(std::string_view(buf_.get() + head_, tail_ - head_));
    dropping_ = true;
    head_ = scanned_ = tail_ = 0;
  }
  if (head_ == tail_) {
    head_ = scanned_ = tail_ = 0;
    // A huge line leaves no huge buffer behind.
    if (cap_ > keep_) {
      cap_ = initial_;
      buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    }
  }
}

void LineSplitter::finish(const LineFn& on_line) {
  if (tail_ > head_ && !dropping_) on_line(std::string_view(buf_.get() + head_, tail_ - head_));
  head_ = scanned_ = tail_ = 0;
  dropping_ = false;
}

}  // namespace shell
