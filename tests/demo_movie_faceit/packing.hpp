#pragma once
// Small packed demos for the FACEIT tests: Zstandard frames (made by the library or by hand, to reach header
// fields the library would not write), gzip members and demo files with a map in their header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace packing {

// A demo whose file header names `map`, padded with a packet of `padding` bytes.
std::string demo(std::optional<std::string> map, std::size_t padding = 0);

std::string zstd(std::string_view data, bool checksum = true);
// One frame of raw blocks with the given window descriptor byte (none: single segment) and dictionary id.
std::string raw_frame(std::string_view data, std::optional<unsigned char> window_descriptor,
                      std::uint32_t dictionary = 0);
std::string skippable(std::string_view data);
std::string gzip(std::string_view data);

// The frame's content checksum (its last byte) and the member's CRC-32 (eight bytes from the end), spoilt.
std::string bad_checksum(std::string zstd_frame);
std::string bad_crc(std::string gzip_member);

}  // namespace packing
