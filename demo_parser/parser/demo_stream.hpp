#pragma once
// The outer command stream of a demo file: command word, tick, size, payload.
#include <cstdint>
#include <optional>
#include <span>

#include "demo_parser/parser/error.hpp"
#include "demo_parser/proto/demo.hpp"
#include "demo_parser/proto/ids.hpp"
#include "demo_parser/stream/byte_buffer.hpp"
#include "demo_parser/stream/seekable_reader.hpp"

namespace demo_parser {

inline constexpr uint32_t kCompressedBit = command::kCompressed;

// One command. The payload is a view into the reader's reused buffers and lives until the next command is read.
struct DemoMessage {
  common::EDemoCommands kind;
  int32_t tick = 0;
  bool compressed = false;
  std::span<const uint8_t> payload;
  // False when the file ended before the declared size: the payload then holds only what was there.
  bool complete = true;
};

class CommandReader {
 public:
  explicit CommandReader(stream::SeekableReader& reader) : reader_(&reader) {}

  // The next command, std::nullopt at the end of the stream.
  ParseResult<std::optional<DemoMessage>> read_next_message();

 private:
  stream::SeekableReader* reader_;
  stream::ByteBuffer raw_;
  stream::ByteBuffer decompressed_;
};

}  // namespace demo_parser
