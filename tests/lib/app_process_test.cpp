// The real binary over its stdio front end.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "support/app_process.hpp"
#include "support/encoder_log.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using nlohmann::json;
using testing_support::AppProcess;
using testing_support::TempHome;
using namespace std::chrono_literals;

// The switch needs two values after it. With fewer, the process exits with 2 and writes nothing.
// The second value names the answer file, which gets a fixed "unsupported" document and exit 0.
// Any later arguments are ignored. An answer path in a missing folder gives exit 1 and no file.
TEST(MatchListMode, ArgumentsAnswerFileAndExitCodes) {
  TempHome home;
  auto answer = home.root() / "answer.json";
  struct Case {
    std::vector<std::string> args;
    int code;
    bool written;
  };
  const Case cases[] = {
      {{"--velmorak-valve-matches"}, 2, false},
      {{"--velmorak-valve-matches", "x"}, 2, false},
      {{"--velmorak-valve-matches", "x", answer.native()}, 0, true},
      {{"--velmorak-valve-matches", "x", answer.native(), "extra"}, 0, true},
      {{"--velmorak-valve-matches", "x", (home.root() / "missing" / "a.json").native()}, 1, false},
  };
  for (const auto& c : cases) {
    // Removing the answer before each run makes the existence check reflect that run only.
    std::filesystem::remove(answer);
    auto r = base::run({testing_support::velmorak_binary(), c.args}, testing_support::scaled(30s));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->exited);
    // All cases share the first argument, so the argument count identifies the failing case.
    EXPECT_EQ(r->code, c.code) << c.args.size();
    EXPECT_EQ(std::filesystem::exists(answer), c.written);
    if (c.written) {
      EXPECT_EQ(base::read_file(answer).value(), R"({"matches":[],"urls":[],"error":"unsupported"})");
    }
  }
}

// app.states lists the state objects in registration order; comparing against a JSON array fixes
// both the names and their order. Without --minimized, the window starts visible.
TEST(Startup, RegistersTheTenStateObjectsInOrder) {
  TempHome home;
  AppProcess app({}, home.env());
  EXPECT_EQ(app.control("app.states")["ok"],
            json({"Recorder", "SettingsStore", "Cs2", "Dota2", "DemoMovie", "Tray", "StudioExports", "Transfers",
                  "Proxies", "WebcamPreview"}));
  EXPECT_EQ(app.control("window.state")["ok"]["visible"], true);
}

TEST(Startup, MinimizedSwitchHidesTheWindow) {
  TempHome home;
  AppProcess app({"--minimized"}, home.env());
  EXPECT_EQ(app.control("window.state")["ok"]["visible"], false);
}

// The close rules over (recording, start on launch, an open transfer). Recording is the stand-in encoder's; with
// recording on launch set but not recording, its start fails, so only the setting can keep the application.
TEST(CloseRules, Table) {
  struct Case {
    bool recording, start_on_launch, transfer;
    enum { Exits, Hides, CleansUp } outcome;
  };
  // Read across the rows: recording or start on launch always hides the window, whatever the
  // transfer. Only when neither holds does an open transfer choose cleaning up over exiting.
  const Case cases[] = {
      {false, false, false, Case::Exits},   {false, false, true, Case::CleansUp}, {false, true, false, Case::Hides},
      {false, true, true, Case::Hides},     {true, false, false, Case::Hides},    {true, false, true, Case::Hides},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.recording << c.start_on_launch << c.transfer);
    TempHome home;
    home.write_settings({{"startOnLaunch", c.start_on_launch}, {"autoClip", false}, {"autoClipDota", false}});
    auto env = home.env();
    env.emplace_back("VELMORAK_FFMPEG", testing_support::fake_encoder().native());
    // The broken scenario is set only in rows that do not record, so recorder_start in the
    // recording rows can reach "recording".
    if (!c.recording) env.emplace_back("FAKE_ENCODER_SCENARIO", "broken");
    AppProcess app({}, env);
    // A 600000 ms quit delay keeps the CleansUp row from ending by the delay, so its check that
    // the window is not closed does not race an exit.
    app.control("upload.test_settings", {{"quitDelayMs", 600000}});
    if (c.transfer) app.command("upload_transfer_open", {{"transferId", "t1"}});
    if (c.recording) {
      ASSERT_EQ(app.command("recorder_start", json::object(), 30s)["ok"]["state"], "recording");
    } else if (c.start_on_launch) {
      // Waiting for this line makes sure the launch attempt has failed before the close, so the
      // close sees the settled recorder state.
      ASSERT_TRUE(app.wait_stderr("recorder: could not start on launch: ffmpegMissing")) << app.stderr_text();
    }
    // This confirms each row's precondition before the close is sent.
    EXPECT_EQ(app.command("recorder_status")["ok"]["state"] == "recording", c.recording);
    app.control("window.close");
    switch (c.outcome) {
      case Case::Exits:
        EXPECT_EQ(app.wait_exit(), 0);
        break;
      case Case::Hides: {
        // The close was handled before this answer; a clean-up it started would have been reported before it.
        auto state = app.control("window.state")["ok"];
        EXPECT_EQ(state["visible"], false);
        EXPECT_EQ(state["closed"], false);
        EXPECT_TRUE(app.events("upload://cleanup").empty());
        if (c.recording) {
          EXPECT_EQ(app.command("recorder_status")["ok"]["state"], "recording");
        }
        break;
      }
      case Case::CleansUp:  // how it ends is QuitWithAnOpenTransfer's
        EXPECT_EQ(app.wait_event("upload://cleanup"), json({{"quit", true}}));
        EXPECT_EQ(app.control("window.state")["ok"]["closed"], false);
        break;
    }
    // Only the recording rows started the recorder, so only they stop it.
    if (c.recording) app.command("recorder_stop", json::object(), 10s);
  }
}

// Quitting with an open transfer, by closing the window or by the menu's Quit: the interface is asked to clean up,
// and the application ends when it says it is done or when the quit delay has passed.
TEST(QuitWithAnOpenTransfer, TriggerByEnding) {
  // DelayPasses uses 500 ms, so the exit must come from the delay. CleanupDone uses 600 s, so an
  // exit within the test can only come from upload_cleanup_done.
  enum class Ending { DelayPasses, CleanupDone };
  struct Case {
    const char* trigger;
    Ending ending;
  };
  const Case cases[] = {{"window.close", Ending::DelayPasses},
                        {"window.close", Ending::CleanupDone},
                        {"tray.click", Ending::DelayPasses},
                        {"tray.click", Ending::CleanupDone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.trigger << " " << static_cast<int>(c.ending));
    TempHome home;
    AppProcess app({}, home.env());
    const auto delay = c.ending == Ending::DelayPasses ? 500ms : 600s;
    app.control("upload.test_settings", {{"quitDelayMs", delay.count()}});
    app.command("upload_transfer_open", {{"transferId", "t1"}});
    auto start = std::chrono::steady_clock::now();
    // tray.click with the id tray-quit is the menu's Quit; an answer of true shows the click was
    // accepted.
    if (std::string(c.trigger) == "tray.click") {
      EXPECT_EQ(app.control("tray.click", {{"id", "tray-quit"}})["ok"], true);
    } else {
      app.control("window.close");
    }
    EXPECT_EQ(app.wait_event("upload://cleanup"), json({{"quit", true}}));
    if (c.ending == Ending::DelayPasses) {
      EXPECT_EQ(app.wait_exit(), 0);
      // The time is measured from before the trigger, so elapsed time of at least the delay shows
      // the exit did not come early.
      EXPECT_GE(std::chrono::steady_clock::now() - start, delay);
    } else {
      // Done without quitting changes nothing; done with quitting ends it long before the delay.
      EXPECT_EQ(app.command("upload_cleanup_done", {{"quit", false}})["ok"], nullptr);
      EXPECT_EQ(app.control("window.state")["ok"]["closed"], false);
      app.command("upload_cleanup_done", {{"quit", true}});
      EXPECT_EQ(app.wait_exit(), 0);
    }
  }
}

// The sequence is: a first instance exits and leaves its socket, a second instance runs minimized
// with an open transfer, and a third launch passes a link. The third launch exits with 0 and
// restores and focuses the running window, even though it was given --minimized.
TEST(SingleInstance, SecondLaunchBringsTheWindowBackAndEnds) {
  TempHome home;
  {
    // An instance that ended leaves its socket behind; the next one takes over.
    AppProcess first({}, home.env());
    first.control("window.close");
    ASSERT_EQ(first.wait_exit(5s), 0);
  }
  AppProcess running({}, home.env());
  // The open transfer does not keep the third launch from ending with 0.
  running.command("upload_transfer_open", {{"transferId", "keep"}});
  running.control("window.minimize");
  ASSERT_EQ(running.control("window.state")["ok"]["minimized"], true);

  base::Command second(testing_support::velmorak_binary(), {"--minimized", "velmorak://demo?name=a.dem&size=1"});
  second.env = home.env();
  auto r = base::run(second, testing_support::scaled(30s));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code, 0);
  auto state = running.control("window.state")["ok"];
  EXPECT_EQ(state["minimized"], false);
  EXPECT_EQ(state["visible"], true);
  EXPECT_EQ(state["focused"], true);
}

// After SIGTERM, the process ends with exit code 0 instead of dying by the signal.
TEST(Signals, TerminationGoesThroughTheMainLoop) {
  TempHome home;
  AppProcess app({}, home.env());
  ASSERT_EQ(app.control("window.state")["ok"]["visible"], true);
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(5s), 0);
}

TEST(FrontEnd, MalformedLinesAreAnsweredNotFatal) {
  TempHome home;
  AppProcess app({}, home.env());
  // A number in cmd makes the line neither a command nor a control. It is answered with an err,
  // and the final window.state call shows the process still answers afterwards.
  int id = app.send_raw({{"cmd", 5}});
  EXPECT_EQ(app.wait_answer(id)["err"], "invalid request: neither cmd nor ctl");
  EXPECT_EQ(app.command("no_such_command")["err"], "Command no_such_command not found");
  EXPECT_EQ(app.control("window.state")["ok"]["visible"], true);
}

// A duplicate inside args becomes an argument error that names the outer argument, even when it is
// nested as in 901. Duplicates in the request itself, or in a control's args, are request errors.
TEST(FrontEnd, KeysRepeatedInTheArgumentsReachTheCommandsReader) {
  TempHome home;
  const auto settings_file = home.config() / "recorder.json";
  // A missing settings file reads as empty text, so the before and after comparison also works
  // when no file exists. 1 << 20 caps the read at 1 MiB.
  auto settings_text = [&] { return base::read_file(settings_file, 1 << 20).value_or(std::string()); };
  const std::string settings_before = settings_text();
  AppProcess app({}, home.env());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":900,"cmd":"recorder_reveal","args":{"path":"a","path":"b"}})",
       "invalid args `path` for command `recorder_reveal`: duplicate field `path`"},
      {R"({"id":901,"cmd":"recorder_set_settings","args":{"settings":{"fps":30,"webcam":{"x":1,"x":0}}}})",
       "invalid args `settings` for command `recorder_set_settings`: duplicate field `x`"},
      {R"({"id":902,"cmd":"upload_transfer_open","args":{"transferId":"t","transferId":"t"}})",
       "invalid args `transferId` for command `upload_transfer_open`: duplicate field `transferId`"},
      // Outside the arguments the request itself is malformed.
      {R"({"id":903,"cmd":"recorder_status","cmd":"recorder_status"})", "invalid request: duplicate field `cmd`"},
      {R"({"id":904,"ctl":"window.state","args":{"a":1,"a":2}})", "invalid request: duplicate field `a`"},
  };
  for (const auto& [line, err] : cases) {
    app.send_line(line);
    // The id is read back from the same line, so each answer is matched to its own request.
    int id = nlohmann::json::parse(line, nullptr, false)["id"];
    EXPECT_EQ(app.wait_answer(id), nlohmann::json({{"id", id}, {"err", err}})) << line;
  }
  // A repeated key that the command does not read changes nothing.
  app.send_line(R"({"id":905,"cmd":"recorder_status","args":{"x":1,"x":2}})");
  EXPECT_TRUE(app.wait_answer(905).contains("ok"));
  // The unchanged file also shows that the rejected recorder_set_settings in 901 wrote nothing.
  EXPECT_EQ(settings_text(), settings_before);
}

}  // namespace
