/*
 * Reads bits and bytes from a ByteSource through a 64 KiB buffer of its own and the 64-bit
 * register and bit count of the BitsReader base. Bytes move from the source into buffer_ (pos_ is
 * the next unread byte, filled_ the end of valid data), from there into the register through
 * top_up, and out through read_bits or the byte readers. Byte reads take whole bytes already in
 * the register first, so order is kept, then copy straight from the buffer.
 */
#include "demo_parser/stream/seekable_reader.hpp"

#include <algorithm>
#include <cstring>

namespace demo_parser::stream {

SeekableReader::SeekableReader(std::unique_ptr<ByteSource> source)
    : source_(std::move(source)), buffer_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {}

expected<SeekableReader, std::string> SeekableReader::create(std::unique_ptr<ByteSource> source) {
  SeekableReader reader(std::move(source));
  auto got = reader.source_->read(std::span(reader.buffer_.get(), kBufferSize));
  if (!got) return unexpected(std::move(got).error());
  reader.filled_ = *got;
  reader.top_up();
  return reader;
}

expected<size_t, std::string> SeekableReader::refill_internal_buffer() {
  // Reads nothing until half the filled bytes are consumed: with 65536 filled and pos_ at 100 it
  // returns 0 at once. With pos_ and filled_ both 0 the test fails, so an empty buffer is read
  // into.
  if (pos_ < filled_ / 2) return size_t{0};
  const size_t tail = filled_ - pos_;
  if (tail) std::memmove(buffer_.get(), buffer_.get() + pos_, tail);
  pos_ = 0;
  filled_ = tail;
  auto got = source_->read(std::span(buffer_.get() + tail, kBufferSize - tail));
  if (!got) return unexpected(std::move(got).error());
  // On a failed read filled_ already equals tail, so the unread bytes stay usable at the front.
  filled_ = tail + std::min(*got, kBufferSize - tail);
  return *got;
}

void SeekableReader::top_up() {
  // Loads only while at most 32 bits are held, so a 32-bit load never takes count_ past 64.
  while (count_ <= 32) {
    if (pos_ == filled_) {
      (void)refill_internal_buffer();  // a failed read counts as the end of the source
      if (pos_ == filled_) return;
    }
    if (filled_ - pos_ >= 4) {
      reg_ |= static_cast<uint64_t>(load_le32(buffer_.get() + pos_)) << count_;
      pos_ += 4;
      count_ += 32;
    } else {
      reg_ |= static_cast<uint64_t>(buffer_[pos_++]) << count_;
      count_ += 8;
    }
  }
}

void SeekableReader::seek(uint64_t offset) {
  if (!source_->seek(offset)) return;
  pos_ = 0;
  filled_ = 0;
  reg_ = 0;
  count_ = 0;
  auto got = source_->read(std::span(buffer_.get(), kBufferSize));
  if (got) filled_ = std::min(*got, kBufferSize);
  top_up();
}

uint64_t SeekableReader::read_bytes_into(ByteBuffer& out, uint64_t n) {
  out.clear();
  uint64_t got = 0;
  if (count_ & 7) {
    // Not on a byte boundary: every byte straddles two source bytes.
    while (got < n) {
      if (count_ < 8) top_up();
      if (count_ == 0) break;
      out.push_back(static_cast<uint8_t>(read_bits(8)));
      ++got;
    }
    return got;
  }
  while (count_ >= 8 && got < n) {
    out.push_back(static_cast<uint8_t>(read_bits(8)));
    ++got;
  }
  while (got < n) {
    if (pos_ == filled_) {
      (void)refill_internal_buffer();
      if (pos_ == filled_) break;
    }
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n - got, filled_ - pos_));
    out.append(buffer_.get() + pos_, take);
    pos_ += take;
    got += take;
  }
  return got;
}

std::span<const uint8_t> SeekableReader::read_bytes_view(uint64_t n, ByteBuffer& scratch) {
  if ((count_ & 7) == 0) {
    // The whole bytes waiting in the register normally still sit just before the read position; when they do, hand
    // them back to the buffer so that the run can be viewed in place.
    const size_t k = count_ / 8;
    // A refill may have moved the buffer since the register was loaded, so the bytes are compared
    // rather than assumed; equal values suffice, since the view then yields the same content.
    // count_ is at most 64, so k fits in held.
    if (k && pos_ >= k) {
      uint8_t held[8];
      for (size_t i = 0; i < k; ++i) held[i] = static_cast<uint8_t>(reg_ >> (8 * i));
      if (std::memcmp(held, buffer_.get() + pos_ - k, k) == 0) {
        pos_ -= k;
        reg_ = 0;
        count_ = 0;
      }
    }
    if (count_ == 0) {
      // A refill reads only once half the buffer is consumed, so a run longer than what remains,
      // or longer than kBufferSize, can still fall through to the scratch copy.
      if (filled_ - pos_ < n) (void)refill_internal_buffer();
      if (filled_ - pos_ >= n) {
        const std::span<const uint8_t> view(buffer_.get() + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return view;
      }
    }
  }
  read_bytes_into(scratch, n);
  return scratch.view();
}

Bytes SeekableReader::read_bytes(uint64_t n) {
  ByteBuffer buffer;
  read_bytes_into(buffer, n);
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

Bytes SeekableReader::read_bits_as_bytes(uint64_t n) {
  Bytes out = read_bytes(n / 8);
  if (n % 8) out.push_back(static_cast<uint8_t>(read_bits(static_cast<uint32_t>(n % 8))));
  return out;
}

}  // namespace demo_parser::stream
