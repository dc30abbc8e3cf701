// The events-file reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "clip_context/clip_context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto got = clip_context::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // Only a successful parse is serialised back to JSON, so the writer also runs on every context
  // the reader accepts.
  if (got) (void)clip_context::to_json(got->context).dump();
  return 0;
}
