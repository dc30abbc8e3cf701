#pragma once
// The splitting of a byte stream into lines, apart from where the bytes come from. A line may be far longer than one
// read and arrive in any number of pieces: every byte is looked at once for the newline, and moved a bounded number
// of times, so a line costs time linear in its length however it arrives.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace shell {

class LineSplitter {
 public:
  // Each line, without its newline; a view into the splitter's buffer, valid during the call only.
  using LineFn = std::function<void(std::string_view)>;

  // Lines up to `max_line` bytes are handed on whole. The buffer starts at `initial` bytes, grows as a line needs,
  // and goes back to `initial` after a line that made it larger than `keep`.
  explicit LineSplitter(std::size_t max_line, std::size_t initial = std::size_t{1} << 20,
                        std::size_t keep = std::size_t{256} << 20);

  // Where the next read goes; never empty.
  std::span<char> space();
  // `n` bytes were read into `space()`. Hands on every line they complete; a line that grows past the limit is
  // handed on once, with more than `max_line` of its first bytes (the caller answers it from its start), and the
  // rest of it up to its newline is read past without being kept.
  void added(std::size_t n, const LineFn& on_line);
  // The input has ended: hands on its last line when that had no newline.
  void finish(const LineFn& on_line);

  // Bytes looked at for a newline so far.
  std::uint64_t examined() const { return examined_; }
  std::size_t capacity() const { return cap_; }

 private:
  std::size_t max_line_, initial_, keep_;
  std::size_t cap_;
  std::unique_ptr<char[]> buf_;
  // buf_[head_, tail_) is unhandled input, starting with the current line; buf_[head_, scanned_) holds no newline.
  std::size_t head_ = 0, scanned_ = 0, tail_ = 0;
  bool dropping_ = false;  // inside a line over the limit that was handed on already
  std::uint64_t examined_ = 0;
};

}  // namespace shell
