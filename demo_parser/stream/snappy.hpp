#pragma once
// Raw snappy blocks (no framing), decompressed into a reused buffer.
#include <cstdint>
#include <span>
#include <string>

#include "demo_parser/expected.hpp"
#include "demo_parser/stream/byte_buffer.hpp"

namespace demo_parser::stream {

// A block cannot expand by more than this factor (plus a small constant), and nothing in a demo is larger than
// this; a declared length beyond either is refused before any memory is set aside for it.
inline constexpr uint64_t kSnappyMaxOutput = uint64_t{256} << 20;
inline uint64_t snappy_output_limit(uint64_t input_size) { return 22 * input_size + 32; }

// Replaces `out` with the decompressed block.
expected<void, std::string> snappy_decompress(std::span<const uint8_t> block, ByteBuffer& out);

}  // namespace demo_parser::stream
