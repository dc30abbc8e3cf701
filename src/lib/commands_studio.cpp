#include "lib/dispatch.hpp"

namespace run {

namespace {

constexpr std::pair<std::string_view, int> kCorners[] = {
    {"top-left", 0}, {"top-right", 1}, {"bottom-left", 2}, {"bottom-right", 3}, {"middle-left", 4}};

base::Result<int> read_corner(const nlohmann::json& v) { return base::json::read_enum(v, kCorners); }

}  // namespace

std::vector<Command> studio_commands() {
  auto none = [](shell::App&, const Args&) -> Reply { return not_implemented(); };
  return {
      {"studio_export_open", Kind::Sync, none},
      {"studio_export_write", Kind::Sync, none},
      {"studio_export_finish", Kind::Async,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto id, a.u32("id"));
         VEL_TRY(auto duration, a.number("durationSeconds"));
         VEL_TRY(auto width, a.u32("width"));
         VEL_TRY(auto height, a.u32("height"));
         VEL_TRY(auto watermark, a.boolean("watermark"));
         VEL_TRY(auto corner, a.optional("watermarkCorner", read_corner));
         (void)id, (void)duration, (void)width, (void)height, (void)watermark, (void)corner;
         return not_implemented();
       }},
      {"studio_export_abort", Kind::Sync,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto id, a.u32("id"));
         (void)id;
         return not_implemented();
       }},
      {"studio_import_media", Kind::Async, none},
      {"studio_import_audio", Kind::Async, none},
      {"studio_audio_extract", Kind::Async,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto path, a.text("path"));
         VEL_TRY(auto from, a.number("from"));
         VEL_TRY(auto to, a.number("to"));
         VEL_TRY(auto rate, a.u32("sampleRate"));
         VEL_TRY(auto channels, a.u32("channels"));
         (void)path, (void)from, (void)to, (void)rate, (void)channels;
         return not_implemented();
       }},
      {"studio_proxy_prepare", Kind::Async,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto path, a.text("path"));
         (void)path;
         return not_implemented();
       }},
      {"studio_proxy_cancel", Kind::Sync,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto path, a.text("path"));
         (void)path;
         return not_implemented();
       }},
      {"studio_proxy_status", Kind::Sync,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto paths, a.texts("paths"));
         (void)paths;
         return not_implemented();
       }},
      {"studio_proxy_keep", Kind::Async,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto paths, a.texts("paths"));
         (void)paths;
         return not_implemented();
       }},
  };
}

}  // namespace run
