/*
 * Decompresses one raw snappy block into a reused buffer after checking the length the block
 * declares, so an oversized declaration is refused before out is resized; out is left untouched on
 * that refusal and emptied when decompression itself fails.
 */
#include "demo_parser/stream/snappy.hpp"

#include <snappy.h>

namespace demo_parser::stream {

expected<void, std::string> snappy_decompress(std::span<const uint8_t> block, ByteBuffer& out) {
  const char* in = reinterpret_cast<const char*>(block.data());
  size_t length = 0;
  if (!snappy::GetUncompressedLength(in, block.size(), &length)) return unexpected(std::string("snappy: corrupt input"));
  // For a 10-byte block the bound is 22 * 10 + 32 = 252 bytes.
  if (length > kSnappyMaxOutput || length > snappy_output_limit(block.size()))
    return unexpected("snappy: declared length " + std::to_string(length) + " is too large for a block of " +
                      std::to_string(block.size()) + " bytes");
  out.resize(length);
  if (!snappy::RawUncompress(in, block.size(), reinterpret_cast<char*>(out.data()))) {
    out.clear();
    return unexpected(std::string("snappy: corrupt input"));
  }
  return {};
}

}  // namespace demo_parser::stream
