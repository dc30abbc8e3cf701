/*
 * Tests the in-process command dispatcher. The Dispatch fixture builds an application with
 * registered state inside a temporary home. Each call goes through run::invoke_handler and then
 * waits on a promise for the reply. The reply is turned into {"ok": ...}, {"err": ...}, {"bytes":
 * ...}, {"timeout": true}, or null when the name is refused. The tests cover the exact name set,
 * refusal of near misses, CommandTable lookup rules, argument error texts, reveal behaviour, the
 * transfer registry and this platform's demo-movie answers.
 */
#include "lib/dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include <fstream>

#include "base/fs.hpp"
#include "lib/run.hpp"
#include "support/env.hpp"
#include "support/lasting_app.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "upload/upload.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The names are compared as a set, so the order of command_names does not matter. The separate
// size check catches duplicates that a set would hide.
const std::set<std::string> kNames = {
    "oauth_listen", "session_token_get", "session_token_set", "autostart_set", "autostart_enabled",
    "tray_set_labels", "recorder_start", "recorder_stop", "recorder_status", "recorder_session",
    "recorder_save_clip", "recorder_clips", "recorder_reveal", "recorder_open_screen_settings",
    "recorder_delete_clip", "recorder_download_clip", "recorder_set_clip_title", "recorder_settings",
    "recorder_set_settings", "recorder_monitors", "recorder_webcams", "recorder_webcam_preview",
    "recorder_cs2_status", "recorder_dota2_status", "recorder_upload_source", "recorder_mark_uploaded",
    "upload_transfer_open", "upload_transfer_send", "upload_transfer_cancel", "upload_transfer_close",
    "upload_transfers", "upload_cleanup_done", "studio_export_open", "studio_export_write",
    "studio_export_finish", "studio_export_abort", "studio_import_media", "studio_import_audio",
    "studio_audio_extract", "studio_proxy_prepare", "studio_proxy_cancel", "studio_proxy_status",
    "studio_proxy_keep", "demo_movie_start", "demo_movie_film_movie", "demo_movie_plan", "demo_movie_kills",
    "demo_movie_movie_players", "demo_movie_inspect", "demo_movie_avatars", "demo_movie_pick",
    "demo_movie_open_dropped", "demo_movie_take_link", "demo_movie_status", "demo_movie_cancel",
    "demo_movie_game_running", "demo_movie_set_hlae_pin", "demo_movie_valve_matches",
    "demo_movie_valve_download", "demo_movie_valve_cancel", "demo_movie_faceit_demos", "demo_movie_faceit_open",
};

class Dispatch : public ::testing::Test {
 protected:
  // Bodies of asynchronous commands may still run after the test: the application outlives it.
  Dispatch() : app_(testing_support::lasting_app(home_.folders())) { lib::register_state(app_); }

  // Answers {"ok": value} or {"err": text}, or null when the name was refused.
  json call(const std::string& cmd, json args = json::object()) {
    std::promise<run::Reply> answered;
    run::Invocation inv;
    inv.cmd = cmd;
    inv.args = std::move(args);
    inv.resolve = [&](run::Reply r) { answered.set_value(std::move(r)); };
    // A refused name returns before any wait; NearMissNamesAreNotCommands checks for this null.
    if (!run::invoke_handler(app_, inv)) return nullptr;
    auto f = answered.get_future();
    if (f.wait_for(testing_support::scaled(10s)) != std::future_status::ready) return {{"timeout", true}};
    auto r = f.get();
    if (!r) return {{"err", r.error()}};
    // An ordered_json reply is re-parsed into plain json, so comparisons with json literals do not
    // depend on key order.
    if (auto* j = std::get_if<nlohmann::ordered_json>(&*r)) return {{"ok", json::parse(j->dump())}};
    // Any reply that is not JSON is Bytes, and its data goes under "bytes".
    return {{"bytes", std::get<run::Bytes>(*r).data}};
  }

  // home_ is declared before app_, so it is built first; the constructor depends on this when it
  // passes home_.folders() to lasting_app.
  testing_support::TempHome home_;
  shell::App& app_;
};

TEST_F(Dispatch, RecognisesExactlyTheSixtyTwoNames) {
  const auto& names = run::command_names();
  EXPECT_EQ(names.size(), 62u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), kNames);
  // Every name reaches a body: none is refused as unknown.
  for (const auto& name : kNames) {
    run::Invocation inv;
    inv.cmd = name;
    EXPECT_TRUE(run::invoke_handler(app_, inv)) << name;
  }
  // The reveal among them reached the home's stand-in opener, not the desktop's.
  const std::string opened = "xdg-open " + home_.clips().native() + "\n";
  EXPECT_TRUE(testing_support::eventually(
      [&] { return base::read_file(home_.opener_log()).value_or("").find(opened) != std::string::npos; }))
      << base::read_file(home_.opener_log()).value_or("");
}

TEST_F(Dispatch, NearMissNamesAreNotCommands) {
  // The near misses include a case change, a trailing space, an extra or missing letter, a prefix,
  // a trailing underscore, a hyphen, the empty name, and texts of 11 and 30 characters that are
  // not commands.
  for (const char* name : {"Recorder_status", "recorder_status ", "recorder_statuss", "recorder_statu",
                           "upload_trans", "demo_movie_valve_cancel_", "abcdefghijk", "abcdefghijklmnopqrstuvwxyz1234",
                           "", "recorder-status"}) {
    EXPECT_TRUE(call(name).is_null()) << name;
  }
  EXPECT_EQ(run::not_found("x_y"), "Command x_y not found");
}

// The table holds names of any length: the product's shortest and longest names bound nothing.
TEST(CommandTable, FindsEveryNameItHoldsAndNoOther) {
  // Every entry shares a body that answers null; only the lookup is under test.
  const run::Body body = [](shell::App&, const run::Args&) -> run::Reply { return run::null_answer(); };
  constexpr std::string_view kEleven = "abcdefghijk";
  constexpr std::string_view kThirty = "abcdefghijklmnopqrstuvwxyz1234";
  static_assert(kEleven.size() == 11 && kThirty.size() == 30);
  // kEleven appears twice, first as Sync and then as Async.
  run::CommandTable table({{kEleven, run::Kind::Sync, body}, {kThirty, run::Kind::Async, body},
                           {"x", run::Kind::Sync, body}, {kEleven, run::Kind::Async, body}});
  for (std::string_view name : {kEleven, kThirty, std::string_view("x")}) {
    const run::Command* found = table.find(name);
    ASSERT_NE(found, nullptr) << name;
    EXPECT_EQ(found->name, name);
  }
  EXPECT_EQ(table.find(kEleven)->kind, run::Kind::Sync);  // a repeated name keeps its first command
  const std::string very_long(300, 'a');
  // Rejected here are the empty name, 10 and 31 characters (one short of and one past the held
  // names), "y", and 300 characters.
  for (std::string_view name : {std::string_view(), std::string_view("abcdefghij"),
                                std::string_view("abcdefghijklmnopqrstuvwxyz12345"), std::string_view("y"),
                                std::string_view(very_long)})
    EXPECT_EQ(table.find(name), nullptr) << name;
  // names() keeps every entry, including the repeated one, in the order given.
  EXPECT_EQ(table.names(), (std::vector<std::string_view>{kEleven, kThirty, "x", kEleven}));
}

TEST_F(Dispatch, ArgumentErrorsNameTheKeyAndTheCommand) {
  struct Case {
    const char* cmd;
    json args;
    std::string err;
  };
  // A missing key has its own wording, while other failures name the key and the command.
  // 4294967296 is 2^32, one past the largest u32. -1 is a bad value, not a bad type. In
  // demo_movie_plan, the error names the outer argument choices although the fault lies deep
  // inside camera.
  const Case cases[] = {
      {"upload_transfer_open", json::object(), "command upload_transfer_open missing required key transferId"},
      {"upload_transfer_open", {{"transferId", nullptr}},
       "invalid args `transferId` for command `upload_transfer_open`: invalid type: null, expected a string"},
      {"studio_export_abort", {{"id", -1}},
       "invalid args `id` for command `studio_export_abort`: invalid value: integer `-1`, expected u32"},
      {"studio_export_abort", {{"id", 1.5}},
       "invalid args `id` for command `studio_export_abort`: invalid type: floating point `1.5`, expected u32"},
      {"studio_export_abort", {{"id", 4294967296}},
       "invalid args `id` for command `studio_export_abort`: invalid value: integer `4294967296`, expected u32"},
      {"demo_movie_open_dropped", {{"name", "a.dem"}, {"size", "12"}},
       "invalid args `size` for command `demo_movie_open_dropped`: invalid type: string \"12\", expected u64"},
      {"upload_cleanup_done", {{"quit", 1}},
       "invalid args `quit` for command `upload_cleanup_done`: invalid type: integer `1`, expected a boolean"},
      {"studio_proxy_status", {{"paths", {"a", 2}}},
       "invalid args `paths` for command `studio_proxy_status`: invalid type: integer `2`, expected a string"},
      {"recorder_reveal", {{"path", 3}},
       "invalid args `path` for command `recorder_reveal`: invalid type: integer `3`, expected a string"},
      {"demo_movie_plan",
       {{"demoId", "d"}, {"player", "p"}, {"choices", {{{"id", "k"}, {"camera", {{"bullet", 1}}}, {"slow", false}}}}},
       "invalid args `choices` for command `demo_movie_plan`: invalid type: integer `1`, expected unit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.cmd, c.args), json({{"err", c.err}})) << c.cmd << " " << c.args;
  }
  // The first argument that cannot be taken ends the call, in parameter order.
  EXPECT_EQ(call("studio_audio_extract", {{"from", "x"}})["err"],
            "command studio_audio_extract missing required key path");
}

TEST_F(Dispatch, NoPathOrNullRevealsTheClipsFolder) {
  // A stand-in opener on the search path logs what it was asked to open.
  auto bin = home_.root() / "bin";
  auto log = home_.root() / "opened.log";
  std::filesystem::create_directories(bin);
  // The script appends its first argument as one line to the log. owner_all makes it executable,
  // and the scoped PATH holds only its folder.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << log.native() << "'\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  testing_support::ScopedEnv path{{{"PATH", bin.native()}}};
  EXPECT_EQ(call("recorder_reveal"), json({{"ok", nullptr}}));
  // A null path is treated like no path, so the log expects the clips folder twice.
  EXPECT_EQ(call("recorder_reveal", {{"path", nullptr}}), json({{"ok", nullptr}}));
  const auto clips = (home_.videos() / "Velmorak").native();
  EXPECT_TRUE(testing_support::eventually([&] {
    return std::ifstream(log).good() && base::read_file(log).value_or("") == clips + "\n" + clips + "\n";
  })) << base::read_file(log).value_or("");
  // A text is a path: one that does not exist is the system's answer, not an argument error.
  EXPECT_EQ(call("recorder_reveal", {{"path", (home_.root() / "missing.mp4").native()}}),
            json({{"err", "No such file or directory (os error 2)"}}));
}

TEST_F(Dispatch, TransferRegistryCommands) {
  EXPECT_EQ(call("upload_transfers"), json({{"ok", json::array()}}));
  // An empty transferId is accepted. Opening it twice leaves a single record with zero counters,
  // as the next listing shows.
  EXPECT_EQ(call("upload_transfer_open", {{"transferId", ""}}), json({{"ok", nullptr}}));
  EXPECT_EQ(call("upload_transfer_open", {{"transferId", ""}}), json({{"ok", nullptr}}));
  EXPECT_EQ(call("upload_transfers"),
            json({{"ok", {{{"transferId", ""}, {"sentBytes", 0}, {"totalBytes", 0}, {"retrying", false}}}}}));
  // Cancelling or closing an unknown id still answers ok with null.
  EXPECT_EQ(call("upload_transfer_cancel", {{"transferId", "unknown"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(call("upload_transfer_close", {{"transferId", "unknown"}}), json({{"ok", nullptr}}));

  auto& transfers = app_.state<upload::Transfers>();
  call("upload_transfer_cancel", {{"transferId", ""}});
  auto cancelled = transfers.get("");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancel.cancelled());
  // Opening again while registered keeps the cancellation; close then open gives a fresh record.
  call("upload_transfer_open", {{"transferId", ""}});
  EXPECT_TRUE(transfers.get("")->cancel.cancelled());
  call("upload_transfer_close", {{"transferId", ""}});
  // Closing removes the record, so nothing is busy. The next open makes a fresh, uncancelled
  // record and marks the application busy.
  EXPECT_FALSE(upload::is_busy(app_));
  call("upload_transfer_open", {{"transferId", ""}});
  EXPECT_FALSE(transfers.get("")->cancel.cancelled());
  EXPECT_TRUE(upload::is_busy(app_));
}

TEST_F(Dispatch, DemoMovieAnswersOfThisPlatform) {
  EXPECT_EQ(call("demo_movie_valve_matches"), json({{"err", "unsupported"}}));
  // Both a numeric id and "../x" get demoExpired.
  EXPECT_EQ(call("demo_movie_valve_download", {{"matchId", "123"}}), json({{"err", "demoExpired"}}));
  EXPECT_EQ(call("demo_movie_valve_download", {{"matchId", "../x"}}), json({{"err", "demoExpired"}}));
  EXPECT_EQ(call("demo_movie_valve_cancel"), json({{"ok", nullptr}}));
  // A second cancel answers the same as the first.
  EXPECT_EQ(call("demo_movie_valve_cancel"), json({{"ok", nullptr}}));
  EXPECT_EQ(call("demo_movie_start", {{"demoId", "x"}}), json({{"err", "unsupported"}}));
  EXPECT_EQ(call("demo_movie_game_running"), json({{"ok", false}}));
  EXPECT_EQ(call("demo_movie_cancel"), json({{"ok", nullptr}}));
  auto status = call("demo_movie_status")["ok"];
  // The status object has 11 fields; with nothing started, stage is empty and clip is null.
  EXPECT_EQ(status.size(), 11u);
  EXPECT_EQ(status["stage"], "");
  EXPECT_TRUE(status["clip"].is_null());
}

}  // namespace
