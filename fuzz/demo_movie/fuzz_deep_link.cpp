// A deep-link address as it reaches the program: on the command line of a later launch, or from the link service.
// The first line is the address; what it normalises to is read again as a link, and the whole input is also tried
// as the argument list of a launch (one argument per line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.hpp"
#include "demo_movie/link.hpp"
#include "lib/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view first = text.substr(0, text.find('\n'));

  if (auto normalized = base::url::normalize(first)) {
    // Normalising is stable: the program normalises again where a link is handed on.
    auto again = base::url::normalize(*normalized);
    if (!again || *again != *normalized) std::abort();
  }
  if (auto request = demo_movie::link::parse(first)) {
    if (request->size == 0 || request->round < 1 || request->round > 200 || request->player.size() != 17 ||
        !demo_movie::link::plain_demo_name(request->name)) {
      std::abort();
    }
  }

  std::vector<std::string> args{"velmorak"};
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    args.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  for (const auto& link : run::deep_links_in(args)) {
    if (!link.starts_with("velmorak:")) std::abort();
    (void)demo_movie::link::parse(link);
  }
  return 0;
}
