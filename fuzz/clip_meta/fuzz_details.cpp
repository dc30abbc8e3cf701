// A clip's details file as anyone may have left it: reading fails only as "none", and a record that reads back
// survives the writer and a second reading unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clip_meta/clip_meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto meta = clip_meta::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!meta) return 0;
  const auto doc = clip_meta::to_document(*meta);
  if (!doc) return 0;  // a title that is not UTF-8 is refused by the writer, never altered
  const auto again = clip_meta::parse(*doc);
  if (!again || !(*again == *meta)) std::abort();
  return 0;
}
