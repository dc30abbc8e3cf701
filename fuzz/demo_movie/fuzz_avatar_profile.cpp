// A community profile's body as the avatar lookup reads it: whatever address comes out is an https address on the
// avatar domain.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "demo_movie/avatars.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kDomain = "steamstatic.com";
  const std::string body = base::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto address = demo_movie::avatars::parse_avatar(body, kDomain);
  if (address && !demo_movie::avatars::on_avatar_domain(*address, kDomain)) std::abort();
  return 0;
}
