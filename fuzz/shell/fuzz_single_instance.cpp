// A later launch's message as the first instance reads it off its socket, followed as the program follows it: the
// launch's arguments are searched for deep links, and each link found is read as a demo link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "demo_movie/link.hpp"
#include "lib/events.hpp"
#include "shell/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto launch = shell::read_second_launch(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!launch) return 0;
  for (const auto& link : run::deep_links_in(launch->args)) {
    if (!link.starts_with("velmorak:")) std::abort();
    (void)demo_movie::link::parse(link);
  }
  return 0;
}
