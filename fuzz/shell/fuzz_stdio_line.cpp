// The stdio front end's reading of input lines: arbitrary bytes, split at new lines as the reader splits them.
// Every line is blank, a command, a control or an error to answer; none throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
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
      // A raw body is taken out of the line without reading it as JSON first: the line must still be one the
      // strict reader takes, and the body what its "body64" decodes to.
      std::vector<base::json::RepeatedKey> repeated;
      auto doc = base::json::parse_noting_repeats(line, repeated);
      if (!doc || !doc->is_object()) std::abort();
      for (const auto& r : repeated) {
        if (r.path.empty() || r.path.front() != "args") std::abort();
      }
      auto b = doc->find("body64");
      if ((b == doc->end()) != !cmd->body.has_value()) std::abort();
      if (b != doc->end()) {
        std::string decoded;
        if (!b->is_string() || !base::base64_decode(b->get_ref<const std::string&>(), decoded)) std::abort();
        if (decoded != *cmd->body) std::abort();
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return 0;
}
