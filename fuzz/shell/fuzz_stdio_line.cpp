// The stdio front end's reading of input lines: arbitrary bytes, split at new lines as the reader splits them.
// Every line is blank, a command, a control or an error to answer; none throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "shell/stdio_frontend.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    const auto request = shell::read_request_line(line);
    if (const auto* bad = std::get_if<shell::BadRequest>(&request)) {
      if (bad->text.empty()) std::abort();
      (void)bad->id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } else if (const auto* cmd = std::get_if<shell::CommandRequest>(&request)) {
      (void)cmd->args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
