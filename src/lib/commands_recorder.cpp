/*
 * Builds the recorder command table, covering recording control, clips, settings, capture devices
 * and the two games' connection words. The recording commands (start, stop, session, save) pass
 * the `inner` part of the shared `Recorder` state, while status takes the whole `Recorder`. Clip
 * edits go to clip_library, settings to recorder_settings and cameras to webcam, and each result
 * is turned into JSON through that module's `to_json` before it is answered.
 */
#include "cs2/cs2.hpp"
#include "dota2/dota2.hpp"
#include "clip_library/clip_library.hpp"
#include "lib/dispatch.hpp"
#include "recorder/recorder.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "webcam/webcam.hpp"

namespace run {

std::vector<Command> recorder_commands() {
  return {
      {"recorder_start", Kind::Async,
       [](shell::App& app, const Args&) -> Reply {
         // `start` can fail, and VEL_TRY then returns its error as the reply instead of a status.
         VEL_TRY(auto status, recorder::start(app, app.state<recorder::Recorder>().inner));
         return Answer{recorder::to_json(status)};
       }},
      {"recorder_stop", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         // Stopping has no failure path here: whatever `recorder_stop` returns is answered.
         return Answer{recorder::to_json(recorder::recorder_stop(app, app.state<recorder::Recorder>().inner))};
       }},
      {"recorder_status", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         return Answer{recorder::to_json(recorder::recorder_status(app.state<recorder::Recorder>()))};
       }},
      {"recorder_session", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         VEL_TRY(auto status, recorder::toggle_session(app, app.state<recorder::Recorder>().inner));
         return Answer{recorder::to_json(status)};
       }},
      {"recorder_save_clip", Kind::Async,
       [](shell::App& app, const Args&) -> Reply {
         // The command takes no arguments, so the last parameter of `save_clip` is always empty
         // when called from here.
         VEL_TRY(auto clip, recorder::save_clip(app, app.state<recorder::Recorder>().inner, std::nullopt));
         return Answer{recorder::to_json(clip)};
       }},
      {"recorder_clips", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         VEL_TRY(auto list, recorder::recorder_clips(app));
         return Answer{std::move(list)};
       }},
      {"recorder_reveal", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         // `path` may be JSON null, and it is passed to `recorder_reveal` as it is.
         VEL_TRY(auto path, a.text_or_null("path"));
         VEL_TRYV(recorder::recorder_reveal(app, path));
         return null_answer();
       }},
      {"recorder_open_screen_settings", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         VEL_TRYV(recorder::recorder_open_screen_settings(app));
         return null_answer();
       }},
      {"recorder_delete_clip", Kind::Async,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto path, a.text("path"));
         VEL_TRYV(clip_library::recorder_delete_clip(app, path));
         return null_answer();
       }},
      {"recorder_download_clip", Kind::Async,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto url, a.text("url"));
         VEL_TRY(auto local_id, a.text("localId"));
         VEL_TRY(auto clip_id, a.text("clipId"));
         // `url`, `localId` and `clipId` are required and read in that order, so the first one
         // missing is the one reported; `title` alone may be null.
         VEL_TRY(auto title, a.text_or_null("title"));
         VEL_TRY(auto clip, clip_library::recorder_download_clip(app, url, local_id, clip_id, title));
         return Answer{recorder::to_json(clip)};
       }},
      {"recorder_set_clip_title", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(auto path, a.text("path"));
         VEL_TRY(auto title, a.text_or_null("title"));
         VEL_TRY(auto clip, clip_library::recorder_set_clip_title(app, path, title));
         return Answer{recorder::to_json(clip)};
       }},
      {"recorder_settings", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         return Answer{recorder_settings::to_json(recorder_settings::current(app))};
       }},
      {"recorder_set_settings", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         // The settings are fully parsed by `read_settings` before the store is touched, and the
         // answer is what the store returns, not the request echoed back.
         VEL_TRY(auto settings, a.required("settings", recorder_settings::read_settings));
         VEL_TRY(auto stored, recorder_settings::recorder_set_settings(
                                  app, app.state<recorder_settings::SettingsStore>(), std::move(settings)));
         return Answer{recorder_settings::to_json(stored)};
       }},
      {"recorder_monitors", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         // With no monitors the answer is an empty array, not null.
         auto list = nlohmann::ordered_json::array();
         for (const auto& m : recorder_settings::monitors(app)) list.push_back(recorder_settings::to_json(m));
         return Answer{std::move(list)};
       }},
      {"recorder_webcams", Kind::Async,
       [](shell::App& app, const Args&) -> Reply {
         auto list = nlohmann::ordered_json::array();
         for (const auto& d : webcam::recorder_webcams(app)) list.push_back(webcam::to_json(d));
         return Answer{std::move(list)};
       }},
      {"recorder_webcam_preview", Kind::Async,
       [](shell::App& app, const Args& a) -> Reply {
         // `on` is a required boolean; a missing or non-boolean value fails before the preview is
         // touched.
         VEL_TRY(bool on, a.boolean("on"));
         VEL_TRYV(webcam::recorder_webcam_preview(app, app.state<webcam::WebcamPreview>(), on));
         return null_answer();
       }},
      {"recorder_cs2_status", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         // Only the state word of the game's status is answered, as {"state": word}, copied into a
         // std::string for the JSON value.
         return nlohmann::ordered_json{{"state", std::string(cs2::status(app).state)}};
       }},
      {"recorder_dota2_status", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply {
         // Same shape as the CS2 status, built from `dota2::status`.
         return nlohmann::ordered_json{{"state", std::string(dota2::status(app).state)}};
       }},
  };
}

}  // namespace run
