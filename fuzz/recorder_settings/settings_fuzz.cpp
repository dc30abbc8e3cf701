// The settings file as anyone may have left it: reading never fails loudly, and a record that reads back is
// stable through the repair and the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "recorder_settings/recorder_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = base::json::parse_strict(text);
  if (!doc) return 0;
  auto read = recorder_settings::read_settings(*doc);
  if (!read) return 0;
  auto cleaned = recorder_settings::RecorderSettings::clamped(*read);
  if (!(recorder_settings::RecorderSettings::clamped(cleaned) == cleaned)) std::abort();
  auto again = base::json::parse_strict(recorder_settings::file_text(cleaned));
  if (!again) std::abort();
  auto reread = recorder_settings::read_settings(*again);
  if (!reread || !(*reread == cleaned)) std::abort();
  return 0;
}
