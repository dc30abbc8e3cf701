#pragma once
// Bit reader over a borrowed byte string (a packet's data, string-table entries, entity field data).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "demo_parser/stream/bits_reader.hpp"
#include "demo_parser/stream/byte_buffer.hpp"

namespace demo_parser::stream {

// A byte run taken from a reader. When the reader could not supply the whole run, `complete` is false, `bytes` holds
// the bytes that were there (never more than those: a declared size is not allocated before it is found present) and
// the reader has consumed nothing.
struct ByteRun {
  std::span<const uint8_t> bytes;
  bool complete = true;
};

class SliceReader : public BitsReader<SliceReader, 56> {
  friend class BitsReader<SliceReader, 56>;

 public:
  SliceReader() = default;
  explicit SliceReader(std::span<const uint8_t> data)
      : begin_(data.data()), next_(data.data()), end_(data.data() + data.size()) {}
  explicit SliceReader(std::string_view data)
      : SliceReader(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())) {}

  uint64_t bits_left() const { return count_ + 8 * static_cast<uint64_t>(end_ - next_); }

  // Bit position from the start of the byte string (may pass the end once reads went past it).
  uint64_t position() const { return 8 * static_cast<uint64_t>(next_ - begin_) - count_; }

  // n bytes. Aligned runs are views of the underlying bytes; otherwise the bytes are assembled into `scratch` (whose
  // capacity is reused). See ByteRun for a run that is not all there.
  ByteRun read_bytes_view(uint64_t n, ByteBuffer& scratch) {
    const uint64_t left = bits_left();
    const bool complete = n <= left / 8;
    const uint64_t take = complete ? n : left / 8;
    const uint64_t pos = position();
    const uint8_t* src = begin_ + pos / 8;
    ByteRun run;
    run.complete = complete;
    if ((pos & 7) == 0) {
      run.bytes = std::span(src, static_cast<size_t>(take));
    } else {
      scratch.resize(static_cast<size_t>(take));
      copy_unaligned(scratch.data(), src, static_cast<size_t>(take), static_cast<uint32_t>(pos & 7));
      run.bytes = scratch.view();
    }
    if (complete) seat(pos + 8 * n);
    return run;
  }

  // Passes over n bytes; like read_bytes_view, nothing is consumed when they are not all there. Returns whether
  // they were.
  bool skip_bytes(uint64_t n) {
    if (n > bits_left() / 8) return false;
    seat(position() + 8 * n);
    return true;
  }

  // n bytes as an owned copy (fewer, and nothing consumed, when they are not all there).
  Bytes read_bytes(uint64_t n) {
    ByteBuffer scratch;
    const ByteRun run = read_bytes_view(n, scratch);
    return Bytes(run.bytes.begin(), run.bytes.end());
  }

  // ceil(n/8) bytes: the whole bytes as read_bytes, then the remaining n mod 8 bits in the low bits of one more byte.
  Bytes read_bits_as_bytes(uint64_t n) {
    Bytes out = read_bytes(n / 8);
    if (n % 8) out.push_back(static_cast<uint8_t>(read_bits(static_cast<uint32_t>(n % 8))));
    return out;
  }

 private:
  void top_up() {
    if (end_ - next_ >= 8) [[likely]] {
      const uint32_t keep = (63 - count_) >> 3;  // whole bytes that fit above the valid bits, 1 to 7
      const uint64_t w = load_le64(next_) & ((uint64_t{1} << (8 * keep)) - 1);
      reg_ |= w << count_;
      count_ += 8 * keep;
      next_ += keep;
      return;
    }
    while (next_ != end_ && count_ <= 56) {
      reg_ |= static_cast<uint64_t>(*next_++) << count_;
      count_ += 8;
    }
  }

  // Restarts the register at an absolute bit position that lies within the data.
  void seat(uint64_t pos) {
    next_ = begin_ + pos / 8;
    reg_ = 0;
    count_ = 0;
    if (pos & 7) read_bits(static_cast<uint32_t>(pos & 7));
  }

  // Bytes that start `shift` bits (1 to 7) into src; the source holds at least n bytes plus one more whenever the
  // last byte straddles (guaranteed because the run's bits are all present).
  void copy_unaligned(uint8_t* out, const uint8_t* src, size_t n, uint32_t shift) {
    size_t i = 0;
    const size_t avail = static_cast<size_t>(end_ - src);
    for (; i + 9 <= avail && i + 8 <= n; i += 8) {
      const uint64_t w = (load_le64(src + i) >> shift) | (static_cast<uint64_t>(src[i + 8]) << (64 - shift));
      for (int k = 0; k < 8; ++k) out[i + k] = static_cast<uint8_t>(w >> (8 * k));
    }
    for (; i < n; ++i) {
      const uint32_t lo = src[i] >> shift;
      const uint32_t hi = i + 1 < avail ? static_cast<uint32_t>(src[i + 1]) << (8 - shift) : 0;
      out[i] = static_cast<uint8_t>(lo | hi);
    }
  }

  const uint8_t* begin_ = nullptr;
  const uint8_t* next_ = nullptr;
  const uint8_t* end_ = nullptr;
};

}  // namespace demo_parser::stream
