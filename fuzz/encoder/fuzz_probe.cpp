// The encoder program's description of a video (its error output), as the proxy maker and the clip library read
// it: either reader may find nothing, and what they find holds together.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "recorder/clip.hpp"
#include "studio_proxy/studio_proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto probe = studio_proxy::parse_probe(text)) {
    if (probe->width == 0 || probe->height == 0) std::abort();
  }
  const auto info = recorder::parse_clip_info(text);
  if (info.width.has_value() != info.height.has_value()) std::abort();
  return 0;
}
