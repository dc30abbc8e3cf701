#pragma once
// The fuzz entry points, shared by the libFuzzer targets and by the test that replays the seed corpus in the
// ordinary (and sanitizer) builds.
#include <cstddef>
#include <cstdint>

namespace demo_parser::fuzz {

// The whole parser over a byte string taken as a demo file, with every interest on.
int parse_demo(const uint8_t* data, size_t size);

// The wire decoder: the first byte picks a message type, the rest is its encoding.
int decode_message(const uint8_t* data, size_t size);

}  // namespace demo_parser::fuzz
