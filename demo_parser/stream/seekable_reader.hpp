#pragma once
// Bit reader over a seekable byte source (the demo file), through a 64 KiB buffer of its own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "demo_parser/expected.hpp"
#include "demo_parser/stream/bits_reader.hpp"
#include "demo_parser/stream/byte_buffer.hpp"
#include "demo_parser/stream/byte_source.hpp"

namespace demo_parser::stream {

class SeekableReader : public BitsReader<SeekableReader, 32> {
  friend class BitsReader<SeekableReader, 32>;

 public:
  static constexpr size_t kBufferSize = 65536;

  // Fails only when the first read of the source fails, with that read's error.
  static expected<SeekableReader, std::string> create(std::unique_ptr<ByteSource> source);

  SeekableReader(SeekableReader&&) = default;
  SeekableReader& operator=(SeekableReader&&) = default;

  // Unread bits in the register and the buffer (the source may hold more).
  uint64_t bits_left() const { return count_ + 8 * static_cast<uint64_t>(filled_ - pos_); }
  // Unread whole bytes in the register and the buffer.
  uint64_t bytes_left() const { return count_ / 8 + static_cast<uint64_t>(filled_ - pos_); }

  // Moves to an absolute byte offset of the source; a failed seek leaves the reader where it was.
  void seek(uint64_t offset);

  // Reads n bytes into `out` (replacing its content) and returns how many were there: fewer than n when the source
  // ends first. The buffer grows with the bytes actually read, never to a declared size up front.
  uint64_t read_bytes_into(ByteBuffer& out, uint64_t n);
  Bytes read_bytes(uint64_t n);
  // n bytes as a view: of the reader's own buffer when they lie in it (valid until the next read), else of `scratch`
  // filled as by read_bytes_into. Fewer than n when the source ends first.
  std::span<const uint8_t> read_bytes_view(uint64_t n, ByteBuffer& scratch);
  Bytes read_bits_as_bytes(uint64_t n);

  // Keeps the unread tail and reads the source behind it, once at least half of the filled bytes have been read.
  expected<size_t, std::string> refill_internal_buffer();

  void top_up();

  // For tests of the buffer bookkeeping.
  size_t buffer_position() const { return pos_; }
  size_t buffer_filled() const { return filled_; }
  uint32_t register_bits() const { return count_; }

 private:
  explicit SeekableReader(std::unique_ptr<ByteSource> source);

  std::unique_ptr<ByteSource> source_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t pos_ = 0;
  size_t filled_ = 0;
};

}  // namespace demo_parser::stream
