/*
 * Reads the outer commands one at a time: three varints (command word, tick, size) and then the
 * payload. A payload cut short by the end of the file is padded with zeros, and a compressed one
 * is snappy-decompressed. Every payload view points into buffers reused on the next call.
 */
#include "demo_parser/parser/demo_stream.hpp"

#include <algorithm>
#include <cstring>

#include "demo_parser/stream/snappy.hpp"

namespace demo_parser {

ParseResult<std::optional<DemoMessage>> CommandReader::read_next_message() {
  stream::SeekableReader& r = *reader_;
  r.top_up();
  // Running out of bytes at a command boundary ends the stream without error.
  if (r.bytes_left() == 0) return std::optional<DemoMessage>();
  const uint32_t word = r.read_var_u32();
  const int32_t tick = static_cast<int32_t>(r.read_var_u32());
  const uint32_t size = r.read_var_u32();
  // The compressed bit is cleared before the command value is checked; an unknown value is an
  // error.
  auto kind = common::EDemoCommands::try_from(static_cast<int32_t>(word & ~kCompressedBit));
  if (!kind) return unexpected(ParserError::unknown_enum_value(kind.error()));
  DemoMessage m;
  m.kind = *kind;
  m.tick = tick;
  m.compressed = (word & kCompressedBit) != 0;
  std::span<const uint8_t> raw = r.read_bytes_view(size, raw_);
  m.complete = raw.size() == size;
  if (!m.complete) {
    // The padding is capped at kMaxZeroTail, e.g. a declared size of 100 with 60 bytes present
    // gives 40 zero bytes.
    const uint64_t zeros = std::min<uint64_t>(size - raw.size(), kMaxZeroTail);
    padded_.clear();
    padded_.append(raw.data(), raw.size());
    padded_.resize_zeroed(padded_.size() + static_cast<size_t>(zeros));
    raw = padded_.view();
  }
  if (m.compressed) {
    auto ok = stream::snappy_decompress(raw, decompressed_);
    if (!ok) return unexpected(ParserError::snappy(std::move(ok).error()));
    m.payload = decompressed_.view();
  } else {
    m.payload = raw;
  }
  return std::optional<DemoMessage>(m);
}

}  // namespace demo_parser
