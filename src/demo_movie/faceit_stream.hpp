#pragma once
// Reading packed FACEIT demos: the compressed file with its progress count, a buffer over it, and the Zstandard
// and gzip decoders that the header peek and the unpacking share. Internal to the FACEIT files.
#include <zlib.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "demo_movie/faceit.hpp"

namespace demo_movie::faceit::stream {

inline constexpr std::uint64_t kPeekWindow = std::uint64_t{128} << 20;
inline constexpr std::uint64_t kUnpackWindow = std::uint64_t{512} << 20;

// An open descriptor, closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // 0, or -1 with errno set.
  int close();

 private:
  int fd_;
};

// The compressed file. After every read the count grows; roughly once per percent of the file the progress
// callback hears count / size.
class Source {
 public:
  Source(int fd, std::uint64_t size, ProgressFn progress) : fd_(fd), size_(size), progress_(std::move(progress)) {}
  // Bytes read (0 at the end), or -1 with errno set; an interrupted read is retried.
  long read(char* buf, std::size_t n);

 private:
  int fd_;
  std::uint64_t size_;
  ProgressFn progress_;
  std::uint64_t read_ = 0;
  std::uint64_t reported_ = 0;
};

// Bytes of the source not yet decoded.
class Input {
 public:
  Input(Source& source, std::size_t capacity) : source_(source), buf_(capacity) {}
  // Makes at least `n` bytes available unless the source ends first; false on a read error.
  bool fill(std::size_t n);
  const char* data() const { return buf_.data() + pos_; }
  std::size_t size() const { return end_ - pos_; }
  void consume(std::size_t n) { pos_ += n; }

 private:
  Source& source_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

// A decompressing reader: bytes written to `out`, 0 at its end, or an error code.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual base::Result<std::size_t> read(char* out, std::size_t cap) = 0;
};

// What a Zstandard frame header says, read by hand: the streaming decoder skips skippable frames and would take a
// dictionary id silently, and both are refused here.
struct FrameHeader {
  bool skippable = false;
  std::uint32_t dictionary = 0;
  std::uint64_t window = 0;
};
// Needs the first bytes of a frame (up to 18); none when they are not a complete, well-formed frame header.
std::optional<FrameHeader> frame_header(const char* data, std::size_t size);
// Makes the next frame's header available in `in` and checks it: a Zstandard frame, no dictionary, window at most
// `max_window`. Answers false for anything else, a short header or a read error.
bool acceptable_frame(Input& in, std::uint64_t max_window);

// One Zstandard frame, from the header checked by `acceptable_frame` to its end (content checksum included).
class ZstdFrame : public Decoder {
 public:
  // `ctx` is reset for the frame and must allow windows of `max_window`.
  ZstdFrame(Input& in, ZSTD_DCtx* ctx);
  base::Result<std::size_t> read(char* out, std::size_t cap) override;

 private:
  Input& in_;
  ZSTD_DCtx* ctx_;
  bool done_ = false;
};

// Every gzip member of the input, one after another.
class GzipMembers : public Decoder {
 public:
  explicit GzipMembers(Input& in);
  ~GzipMembers() override;
  GzipMembers(const GzipMembers&) = delete;
  GzipMembers& operator=(const GzipMembers&) = delete;
  base::Result<std::size_t> read(char* out, std::size_t cap) override;

 private:
  Input& in_;
  z_stream z_{};
  bool ready_ = false;
  bool done_ = false;
};

// A decoding context that accepts windows up to `max_window` (a power of two); null when it cannot be made.
struct ZstdCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
using ZstdCtx = std::unique_ptr<ZSTD_DCtx, ZstdCtxFree>;
ZstdCtx zstd_context(std::uint64_t max_window);

}  // namespace demo_movie::faceit::stream
