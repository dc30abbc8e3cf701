/*
 * Builds the studio command table. Rendered video is exported through an open, write, finish (or
 * abort) sequence against the shared `StudioExports` state; the table also imports media, extracts
 * audio and manages preview proxies. Export write is the one command that reads the raw request
 * rather than JSON arguments, taking its headers and body directly. Finish turns the export into a
 * clip, answered in the recorder's JSON shape.
 */
#include "lib/dispatch.hpp"
#include "recorder/recorder.hpp"
#include "studio_export/studio_export.hpp"
#include "studio_media/studio_media.hpp"
#include "studio_proxy/studio_proxy.hpp"

namespace run {

namespace {

// Wraps the watermark reader in the one-argument form that `a.optional` takes.
base::Result<watermark::Corner> read_corner(const nlohmann::json& v) { return watermark::read_corner(v); }

// Shared by both import commands, which differ only in `kind`; an empty import answers an empty
// array.
Reply imported(shell::App& app, const studio_media::ImportKind& kind) {
  VEL_TRY(auto list, studio_media::import(app, kind));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : list) out.push_back(studio_media::to_json(m));
  return Answer{std::move(out)};
}

}  // namespace

std::vector<Command> studio_commands() {
  return {
      {"studio_export_open", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         VEL_TRY(auto file, studio_export::open(app, app.state<studio_export::StudioExports>()));
         return Answer{studio_export::to_json(file)};
       }},
      {"studio_export_write", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         // A static empty map, so a call without a raw request still has headers to pass by
         // reference.
         static const std::map<std::string, std::string> kNoHeaders;
         const RawRequest* raw = a.raw();
         // `body` is null both when there is no raw request and when the request has no body;
         // `write` decides what that means.
         const std::string* body = raw != nullptr && raw->body ? &*raw->body : nullptr;
         VEL_TRYV(studio_export::write(app.state<studio_export::StudioExports>(), raw ? raw->headers : kNoHeaders, body));
         return null_answer();
       }},
      {"studio_export_finish", Kind::Async,
       [](shell::App& app, const Args& a) -> Reply {
         studio_export::Finish f;
         // The fields are read in order, so the first missing one is reported; only
         // `watermarkCorner` may be absent.
         VEL_TRY(f.id, a.u32("id"));
         VEL_TRY(f.duration_seconds, a.number("durationSeconds"));
         VEL_TRY(f.width, a.u32("width"));
         VEL_TRY(f.height, a.u32("height"));
         VEL_TRY(f.watermark, a.boolean("watermark"));
         VEL_TRY(f.watermark_corner, a.optional("watermarkCorner", read_corner));
         VEL_TRY(auto clip, studio_export::finish(app, app.state<studio_export::StudioExports>(), f));
         return Answer{recorder::to_json(clip)};
       }},
      {"studio_export_abort", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto id, a.u32("id"));
         studio_export::abort(app.state<studio_export::StudioExports>(), id);
         return null_answer();
       }},
      {"studio_import_media", Kind::Async,
       [](shell::App& app, const Args&) -> Reply { return imported(app, studio_media::kVideo); }},
      {"studio_import_audio", Kind::Async,
       [](shell::App& app, const Args&) -> Reply { return imported(app, studio_media::kAudio); }},
      {"studio_audio_extract", Kind::Async,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto path, a.text("path"));
         VEL_TRY(auto from, a.number("from"));
         VEL_TRY(auto to, a.number("to"));
         VEL_TRY(auto rate, a.u32("sampleRate"));
         VEL_TRY(auto channels, a.u32("channels"));
         VEL_TRY(auto samples, studio_media::audio_extract(app, path, from, to, rate, channels));
         // The samples are answered as raw bytes rather than JSON.
         return Answer{Bytes{std::move(samples)}};
       }},
      {"studio_proxy_prepare", Kind::Async,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto path, a.text("path"));
         VEL_TRY(auto status, studio_proxy::prepare(app, path));
         return Answer{studio_proxy::to_json(status)};
       }},
      {"studio_proxy_cancel", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto path, a.text("path"));
         // Cancelling has no failure result; the answer is always null.
         studio_proxy::cancel(app, path);
         return null_answer();
       }},
      {"studio_proxy_status", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto paths, a.texts("paths"));
         nlohmann::ordered_json out = nlohmann::ordered_json::array();
         // Each status returned for the requested paths becomes one array element.
         for (const auto& s : studio_proxy::status(app.state<studio_proxy::Proxies>(), paths))
           out.push_back(studio_proxy::to_json(s));
         return Answer{std::move(out)};
       }},
      {"studio_proxy_keep", Kind::Async,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto paths, a.texts("paths"));
         studio_proxy::keep(app, paths);
         return null_answer();
       }},
  };
}

}  // namespace run
