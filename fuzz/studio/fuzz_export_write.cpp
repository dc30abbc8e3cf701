// A chunk of a studio export as it arrives on a front-end line: the line's headers and raw body go to the export
// writer, with export 0 open (on the null device). Only a well-formed chunk for export 0 may be written.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "shell/stdio_frontend.hpp"
#include "studio_export/studio_export.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static studio_export::StudioExports* exports = [] {
    auto* e = new studio_export::StudioExports();
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    e->open.emplace(0, studio_export::Open("/dev/null.part", "/dev/null", fd));
    return e;
  }();
  const auto request = shell::read_request_line(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto* command = std::get_if<shell::CommandRequest>(&request);
  if (command == nullptr) return 0;
  const auto done = studio_export::write(*exports, command->headers, command->body ? &*command->body : nullptr);
  if (!done) {
    if (done.error().empty()) std::abort();
    return 0;
  }
  // Written: the chunk named export 0 and came with raw bytes.
  const auto id = command->headers.find("x-export-id");
  if (id == command->headers.end() || id->second.find_first_not_of("+0") != std::string::npos || !command->body)
    std::abort();
  return 0;
}
