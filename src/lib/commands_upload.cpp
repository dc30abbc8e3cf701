/*
 * Builds the upload command table. The two recorder upload commands still read and check their
 * arguments but answer `not_implemented`. The transfer commands all work on the process's
 * `Transfers` state: open, send, cancel and close each pass a `transferId` to it, and list reports
 * what it holds.
 */
#include "lib/dispatch.hpp"
#include "upload/upload.hpp"

namespace run {

std::vector<Command> upload_commands() {
  return {
      {"recorder_upload_source", Kind::Async,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto path, a.text("path"));
         (void)path;
         // `path` is only checked for presence; nothing is done with it.
         return not_implemented();
       }},
      {"recorder_mark_uploaded", Kind::Sync,
       [](shell::App&, const Args& a) -> Reply {
         VEL_TRY(auto path, a.text("path"));
         VEL_TRY(auto clip_id, a.text("clipId"));
         (void)path, (void)clip_id;
         return not_implemented();
       }},
      {"upload_transfer_open", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         auto& transfers = app.state<upload::Transfers>();
         VEL_TRY(auto id, a.text("transferId"));
         transfers.open(id);
         return null_answer();
       }},
      {"upload_transfer_send", Kind::Async,
       [](shell::App& app, const Args& a) -> Reply {
         auto& transfers = app.state<upload::Transfers>();
         VEL_TRY(auto id, a.text("transferId"));
         VEL_TRY(auto path, a.text("path"));
         // `parts` must be a list, and each element goes through `read_part_target`, so one bad
         // element fails the whole command before sending starts.
         VEL_TRY(auto parts, a.required("parts", [](const nlohmann::json& v) {
           return base::json::read_list(v, upload::read_part_target);
         }));
         // `report` is required and passed straight to `send_file`.
         VEL_TRY(bool report, a.boolean("report"));
         VEL_TRY(auto sent, upload::send_file(app, transfers, id, path, parts, report));
         return Answer{upload::sent_parts_json(sent)};
       }},
      {"upload_transfer_cancel", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         auto& transfers = app.state<upload::Transfers>();
         VEL_TRY(auto id, a.text("transferId"));
         transfers.cancel(id);
         return null_answer();
       }},
      {"upload_transfer_close", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         auto& transfers = app.state<upload::Transfers>();
         VEL_TRY(auto id, a.text("transferId"));
         transfers.close(id);
         return null_answer();
       }},
      {"upload_transfers", Kind::Sync,
       [](shell::App& app, const Args&) -> Reply { return Answer{app.state<upload::Transfers>().list()}; }},
      {"upload_cleanup_done", Kind::Sync,
       [](shell::App& app, const Args& a) -> Reply {
         VEL_TRY(bool quit, a.boolean("quit"));
         // The exit is requested before the null answer is returned; when `quit` is false nothing
         // happens beyond the answer.
         if (quit) app.exit(0);
         return null_answer();
       }},
  };
}

}  // namespace run
