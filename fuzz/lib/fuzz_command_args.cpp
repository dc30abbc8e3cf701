// The readers of command arguments on arbitrary JSON: the dispatcher's argument accessors under every key the
// document has, and the record readers that command bodies hand whole arguments to. Each answers a value or an
// error text; none throws or answers an empty error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "lib/dispatch.hpp"
#include "oauth/oauth.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "tray/tray.hpp"
#include "upload/upload.hpp"
#include "watermark/watermark.hpp"
#include "webcam/webcam.hpp"

namespace {

template <class R>
void check(const R& r) {
  if (!r && r.error().empty()) std::abort();
}

void read_all(const nlohmann::json& v) {
  check(oauth::read_page(v));
  check(tray::read_labels(v));
  check(upload::read_part_target(v));
  check(webcam::read_mode(v));
  check(watermark::read_corner(v));
  check(watermark::read_optional_corner(v));
  check(recorder_settings::read_quality(v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto doc = base::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  read_all(*doc);
  std::vector<std::string> keys = {"path", "missing"};
  if (doc->is_object()) {
    for (const auto& [key, value] : doc->items()) {
      keys.push_back(key);
      read_all(value);
    }
  }
  const run::Args args("fuzz", *doc, nullptr);
  for (const auto& key : keys) {
    check(args.text(key));
    check(args.text_or_null(key));
    check(args.boolean(key));
    check(args.u32(key));
    check(args.u64(key));
    check(args.number(key));
    check(args.texts(key));
    check(args.optional(key, watermark::read_corner));
    check(args.required(key, recorder_settings::read_settings));
  }
  return 0;
}
