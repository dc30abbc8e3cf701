/*
 * Hands each libFuzzer input unchanged to the whole-demo parsing entry point.
 */
#include <cstddef>
#include <cstdint>

#include "entry_points.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return demo_parser::fuzz::parse_demo(data, size);
}
