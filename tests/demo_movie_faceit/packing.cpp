/*
 * Builds the byte inputs for the FACEIT tests: a minimal demo made with demo_writer, zstd and gzip
 * packings made with the libraries, and hand-made zstd frames whose header fields are chosen
 * directly. It also builds skippable frames and copies with one checksum bit flipped. The builders
 * return new strings and throw std::runtime_error when a library call fails.
 */
#include "demo_movie_faceit/packing.hpp"

#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

#include "support/demo_writer/demo_writer.hpp"

namespace packing {

namespace {

// Appends the low `bytes` bytes of v, least significant first, the byte order used by zstd fields.
void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// The first command carries field 1 "PBDEMS2" and, when a map is given, field 5. Padding adds a
// second command of `padding` 'p' bytes, so tests can push a demo past read limits.
std::string demo(std::optional<std::string> map, std::size_t padding) {
  demo_writer::ProtoWriter header;
  header.bytes(1, "PBDEMS2");
  if (map) header.bytes(5, *map);
  demo_writer::DemoWriter w;
  w.command(1, 0, header.str());
  if (padding > 0) w.command(7, 1, demo_writer::ProtoWriter().bytes(3, std::string(padding, 'p')).str());
  return w.finish();
}

std::string zstd(std::string_view data, bool checksum) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  // compressBound makes one call always fit, so no loop is needed.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), data.data(), data.size());
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd failed");
  out.resize(n);
  return out;
}

std::string raw_frame(std::string_view data, std::optional<unsigned char> window_descriptor,
                      std::uint32_t dictionary) {
  std::string out;
  put_le(out, 0xFD2FB528u, 4);
  unsigned char descriptor = dictionary != 0 ? 3 : 0;  // four dictionary-id bytes
  // Without a window descriptor the frame must be single-segment, so the four-byte content size is
  // written instead.
  if (!window_descriptor) descriptor |= 0x20 | 0x80;  // single segment with a 4-byte content size
  out += static_cast<char>(descriptor);
  if (window_descriptor) out += static_cast<char>(*window_descriptor);
  if (dictionary != 0) put_le(out, dictionary, 4);
  if (!window_descriptor) put_le(out, data.size(), 4);
  std::size_t at = 0;
  do {
    // Raw blocks hold at most 64 KiB each; for empty data the do-while writes one empty last
    // block.
    const std::size_t n = std::min<std::size_t>(data.size() - at, 64 * 1024);
    const bool last = at + n == data.size();
    // In the block header, bit 0 marks the last block, bits 1-2 hold type 0 (raw), and the size
    // starts at bit 3.
    put_le(out, (last ? 1u : 0u) | (n << 3), 3);  // a raw block
    out.append(data.substr(at, n));
    at += n;
  } while (at < data.size());
  return out;
}

std::string skippable(std::string_view data) {
  std::string out;
  put_le(out, 0x184D2A50u, 4);
  put_le(out, data.size(), 4);
  out.append(data);
  return out;
}

std::string gzip(std::string_view data) {
  z_stream z{};
  // windowBits of 15 + 16 asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("gzip");
  // 64 spare bytes over deflateBound leave room for the gzip header and trailer.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("gzip");
  return out;
}

std::string bad_checksum(std::string zstd_frame) {
  // With the content checksum on, a frame ends in its four checksum bytes, so this flips one
  // checksum bit.
  zstd_frame.back() ^= 1;
  return zstd_frame;
}

std::string bad_crc(std::string gzip_member) {
  // A gzip member ends in its CRC-32 and then the input size, four bytes each, so size - 8 is the
  // first CRC byte.
  gzip_member[gzip_member.size() - 8] ^= 1;
  return gzip_member;
}

}  // namespace packing
