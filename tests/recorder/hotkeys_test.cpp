// The recorder's hotkeys through the shell's global-shortcut service: a recording fake, and X11 grabs under Xvfb.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "lib/run.hpp"
#include "platform/x11_shortcuts.hpp"
#include "recorder/internal.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "shell/global_shortcuts.hpp"
#include "support/cue_device.hpp"
#include "support/encoder_log.hpp"
#include "support/env.hpp"
#include "support/event_log.hpp"
#include "support/lasting_app.hpp"
#include "support/stderr_watch.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

// The shortcut service keeps its X display connection for the life of the process by design, and a lost display
// leaves Xlib's own allocations behind: neither is a leak of ours. Built in, so a plain run of this test under the
// leak checker passes without any outside suppression file.
extern "C" const char* __lsan_default_suppressions() { return "leak:libX11.so\nleak:libxcb.so\n"; }

namespace {

using namespace std::chrono_literals;
using testing_support::eventually;

// Keeps what is registered now, by shortcut identifier.
class FakeShortcuts : public shell::GlobalShortcuts {
 public:
  // A key listed in refused fails with the message the X11 service gives for a taken grab.
  // Otherwise the display text is stored under the shortcut id, replacing any earlier text for
  // that id.
  base::Status register_shortcut(const shell::Shortcut& s, const std::string& text) override {
    std::lock_guard lock(mu);
    if (refused.count(s.key)) return base::fail("HotKey already registered");
    held[s.id] = text;
    return {};
  }
  void unregister_shortcut(const shell::Shortcut& s) override {
    std::lock_guard lock(mu);
    held.erase(s.id);
    // Counts every call, even for an id that is not held.
    ++unregistered;
  }
  // Returns the display texts, not the ids, so tests can compare against key spellings such as F8.
  std::set<std::string> registered() {
    std::lock_guard lock(mu);
    std::set<std::string> out;
    for (const auto& [id, text] : held) out.insert(text);
    return out;
  }
  // Guards the three methods; tests write refused and held directly between calls.
  std::mutex mu;
  std::set<std::string> refused;
  std::map<std::uint32_t, std::string> held;
  int unregistered = 0;
};

class Hotkeys : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  testing_support::TempDir logs;
  // The stand-in encoder records; its joins wait for the gate file.
  testing_support::ScopedEnv env{{{"VELMORAK_FFMPEG", testing_support::fake_encoder().native()},
                                  {"FAKE_ENCODER_LOG", (logs.path() / "log").native()},
                                  {"FAKE_SEGMENT_MS", "40"},
                                  {"FAKE_ENCODER_SCENARIO", std::nullopt},
                                  {"FAKE_JOIN_GATE", (logs.path() / "gate").native()},
                                  {"FAKE_PASS_THROUGH", std::nullopt}}};
  // Action threads run detached and may outlive the test.
  shell::App& app = testing_support::lasting_app(home.folders());
  // Shared with the installed service, so the test sees exactly what the recorder registers.
  std::shared_ptr<FakeShortcuts> fake = std::make_shared<FakeShortcuts>();
  testing_support::EventLog events;

  void SetUp() override {
    // Automatic clips off: the game listeners stay down.
    home.write_settings({{"autoClip", false}, {"autoClipDota", false}, {"soundEffects", false}});
    lib::register_state(app);
    // Installed before any test registers keys, so no registration reaches the real service.
    shell::install_global_shortcuts(fake);
    events.attach(app);
  }
  void TearDown() override {
    // The gate opens first, so a join still waiting on it can finish before shutdown.
    open_gate();
    recorder::shutdown(app);
    // The app outlives the test while events does not, so later events must go nowhere.
    app.set_event_sink([](std::string_view, const nlohmann::json&) {});
    // Puts a non-fake service back for the tests that follow.
    shell::install_global_shortcuts(std::make_shared<shell::ControlShortcuts>());
  }
  // Creating the file is what releases joins waiting at the gate; its content does not matter.
  void open_gate() { std::ofstream(logs.path() / "gate") << ""; }
  std::shared_ptr<recorder::Shared> shared() { return app.state<recorder::Recorder>().inner; }
  std::vector<nlohmann::json> seen(const std::string& name) { return events.seen(name); }
  bool wait_seen(const std::string& name, std::size_t count = 1) {
    // Polls until at least count events of that name arrived, or eventually's default limit
    // passes.
    return eventually([&] { return seen(name).size() >= count; });
  }
  void save_settings(const std::function<void(recorder_settings::RecorderSettings&)>& change) {
    auto s = recorder_settings::current(app);
    change(s);
    // Saves through recorder_set_settings, so hotkey changes follow as they would in the product.
    // A failed ASSERT here returns only from the helper, not from the test.
    ASSERT_TRUE(recorder_settings::recorder_set_settings(app, app.state<recorder_settings::SettingsStore>(), s));
  }
};

TEST_F(Hotkeys, BadOrRefusedKeysLeaveTheirSlotEmptyAndTheOtherWorks) {
  testing::internal::CaptureStderr();
  // "Ctrl+Nope" fails to parse, so only the save slot stays empty.
  auto slots = recorder::register_keys(app, "Ctrl+Nope", "F9");
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(slots.save);
  EXPECT_TRUE(slots.session);
  // rfind from position 0 tests only that stderr begins with this text; the parse reason after it
  // may vary.
  EXPECT_EQ(err.rfind("recorder: bad hotkey Ctrl+Nope: ", 0), 0u) << err;
  EXPECT_EQ(recorder::hotkey_for(app, "F9"), recorder::HotkeyAction::Session);

  fake->refused.insert("F9");
  // Clears both slots, so the next registration starts empty.
  recorder::unregister_hotkeys(app);
  testing::internal::CaptureStderr();
  slots = recorder::register_keys(app, "F8", "F9");
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "recorder: could not register F9: HotKey already registered\n");
  EXPECT_TRUE(slots.save);
  EXPECT_FALSE(slots.session);
}

TEST_F(Hotkeys, PressedShortcutsMatchTheirSlotWhateverTheSpelling) {
  recorder::register_keys(app, "Ctrl+Shift+S", "alt+f5");
  // Matching ignores case, spaces and modifier order, and CONTROL counts as Ctrl.
  EXPECT_EQ(recorder::hotkey_for(app, "shift + CONTROL + s"), recorder::HotkeyAction::Save);
  EXPECT_EQ(recorder::hotkey_for(app, "Alt+F5"), recorder::HotkeyAction::Session);
  // A press with fewer modifiers than the registered key matches nothing.
  EXPECT_EQ(recorder::hotkey_for(app, "Ctrl+S"), std::nullopt);
  EXPECT_EQ(recorder::hotkey_for(app, "not a key"), std::nullopt);
  recorder::unregister_hotkeys(app);
  // One unregister for each of the two filled slots.
  EXPECT_EQ(fake->unregistered, 2);
  EXPECT_EQ(recorder::hotkey_for(app, "Ctrl+Shift+S"), std::nullopt);
}

TEST_F(Hotkeys, FailedActionIsReportedWithItsCode) {
  testing_support::StderrWatch err;
  recorder::on_hotkey(app, false);
  recorder::on_hotkey(app, true);
  ASSERT_TRUE(wait_seen("recorder://action-failed", 2));
  auto failed = seen("recorder://action-failed");
  // The two action threads finish in no fixed order, so the events are compared as a multiset of
  // JSON texts.
  std::multiset<std::string> texts{failed[0].dump(), failed[1].dump()};
  EXPECT_EQ(texts, (std::multiset<std::string>{R"({"action":"save","code":"notRecording"})",
                                                R"({"action":"session","code":"notRecording"})"}));
  EXPECT_TRUE(err.wait_for("recorder: Save hotkey failed: notRecording\n")) << err.text();
  EXPECT_TRUE(err.wait_for("recorder: Session hotkey failed: notRecording\n")) << err.text();
}

TEST_F(Hotkeys, AFailedActionPlaysTheErrorCueWhenSoundEffectsAreOn) {
  testing_support::CueDevice cues;
  // The cue device exists before sound effects are turned on, so the cue cannot be missed.
  save_settings([](auto& s) { s.sound_effects = true; });
  recorder::on_hotkey(app, false);  // nothing records: the save fails
  ASSERT_TRUE(wait_seen("recorder://action-failed"));
  EXPECT_TRUE(eventually([&] { return cues.played(chime::Chime::Error); }));
}

TEST_F(Hotkeys, BusyIsOnlyALine) {
  ASSERT_TRUE(recorder::start(app, shared()));
  // At least three segments, so the save has parts to join.
  ASSERT_TRUE(eventually([&] { return recorder::segments(home.local_data() / "buffer").size() >= 3; }));
  testing_support::StderrWatch err;
  // The first save holds the recorder in its join, which waits at the gate.
  recorder::on_hotkey(app, false);
  // A concat run in the log shows the first save has reached its join and sits at the gate.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : testing_support::runs(logs.path() / "log"))
      for (const auto& a : r.args)
        if (a == "concat") return true;
    return false;
  }));
  // This second press arrives while the first save still holds the recorder.
  recorder::on_hotkey(app, false);
  ASSERT_TRUE(err.wait_for("recorder: Save hotkey failed: busy\n")) << err.text();
  open_gate();
  // The first save ends, saved or failed; the busy one added no event of its own.
  ASSERT_TRUE(eventually([&] {
    return !seen("recorder://action-failed").empty() || !seen("recorder://clip-saved").empty();
  })) << err.text();
  auto failed = seen("recorder://action-failed");
  EXPECT_LE(failed.size(), 1u);
  for (const auto& f : failed) EXPECT_NE(f["code"], "busy");
  // The search starts one past the first "busy", which lies inside the only expected busy line. A
  // second busy line would still be found, so npos proves there was just one.
  EXPECT_EQ(err.text().find("Save hotkey failed: busy", err.text().find("busy") + 1), std::string::npos);
  recorder::recorder_stop(app, shared());
}

TEST_F(Hotkeys, IdleKeysComeFromTheSettings) {
  // With nothing recording, the keys come from settings: F8 for save, F9 for session.
  recorder::hold_idle_hotkeys(app);
  EXPECT_EQ(fake->registered(), (std::set<std::string>{"F8", "F9"}));
  EXPECT_EQ(recorder::hotkey_for(app, "F8"), recorder::HotkeyAction::Save);
}

TEST_F(Hotkeys, SavedSettingsChangeTheKeysAtOnceWhenIdleAndAfterTheRecordingOtherwise) {
  recorder::hold_idle_hotkeys(app);
  save_settings([](auto& s) { s.save_hotkey = "F7"; });
  // While idle, the saved key replaces F8 at once and F9 stays.
  EXPECT_EQ(fake->registered(), (std::set<std::string>{"F7", "F9"}));
  EXPECT_EQ(recorder::hotkey_for(app, "F7"), recorder::HotkeyAction::Save);
  EXPECT_EQ(recorder::hotkey_for(app, "F8"), std::nullopt);

  ASSERT_TRUE(recorder::start(app, shared()));
  save_settings([](auto& s) { s.save_hotkey = "F6"; });
  // During a recording the new F6 waits; F7 stays registered.
  EXPECT_EQ(fake->registered(), (std::set<std::string>{"F7", "F9"}));
  EXPECT_EQ(recorder::hotkey_for(app, "F7"), recorder::HotkeyAction::Save);
  EXPECT_EQ(recorder::hotkey_for(app, "F6"), std::nullopt);

  recorder::recorder_stop(app, shared());
  // Stopping applies the pending F6.
  EXPECT_EQ(fake->registered(), (std::set<std::string>{"F6", "F9"}));
  EXPECT_EQ(recorder::hotkey_for(app, "F6"), recorder::HotkeyAction::Save);
}

TEST_F(Hotkeys, StartOnLaunchRecordsWithTheKeysRegistered) {
  save_settings([](auto& s) { s.start_on_launch = true; });
  recorder::start_on_launch(app);
  EXPECT_TRUE(recorder::is_recording(app));
  EXPECT_EQ(fake->registered(), (std::set<std::string>{"F8", "F9"}));
  EXPECT_EQ(recorder::hotkey_for(app, "F9"), recorder::HotkeyAction::Session);
  // Both keys registered, so no hotkey is reported unavailable.
  EXPECT_EQ(recorder::recorder_status(app.state<recorder::Recorder>()).hotkey_unavailable, false);
}

TEST_F(Hotkeys, StartOnLaunchThatFailsStillRegistersTheKeys) {
  testing_support::ScopedEnv broken{{{"FAKE_ENCODER_SCENARIO", "broken"}}};
  save_settings([](auto& s) { s.start_on_launch = true; });
  // Emptied so the check below sees only what start_on_launch registered after failing.
  fake->held.clear();
  testing::internal::CaptureStderr();
  recorder::start_on_launch(app);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "recorder: could not start on launch: ffmpegMissing\n");
  EXPECT_FALSE(recorder::is_recording(app));
  EXPECT_EQ(recorder::recorder_status(app.state<recorder::Recorder>()).state, "error");
  EXPECT_EQ(fake->registered(), (std::set<std::string>{"F8", "F9"}));
  // A press is heard: with nothing recording the save reports why it could not run.
  EXPECT_EQ(recorder::hotkey_for(app, "F8"), recorder::HotkeyAction::Save);
}

// Runs a real X server under Xvfb. Two services compete for one grab, and keys are pressed with
// xdotool.
TEST(X11Shortcuts, GrabsReportPressAndReleaseOnceAndRefuseATakenCombination) {
  auto x = testing_support::Xvfb::start();
  ASSERT_TRUE(x) << x.error();
  // Set before the grab threads start and put back after they have ended.
  testing_support::ScopedEnv display{{{"DISPLAY", x->display()}}};
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;
  auto service = platform::x11_shortcuts([&](const std::string& text, bool pressed) {
    std::lock_guard lock(mu);
    seen.emplace_back(text, pressed);
  });
  auto other = platform::x11_shortcuts([](const std::string&, bool) {});
  ASSERT_TRUE(service && other);
  auto f8 = *shell::parse_shortcut("F8");
  ASSERT_TRUE(service->register_shortcut(f8, "F8"));
  // The second service cannot take F8 while the first holds it.
  EXPECT_EQ(other->register_shortcut(f8, "F8").error(), "HotKey already registered");
  auto ctrl_s = *shell::parse_shortcut("Ctrl+S");
  ASSERT_TRUE(service->register_shortcut(ctrl_s, "Ctrl+S"));

  // F7 is not grabbed, so it adds no event: four in all, one press and one release per grabbed
  // key, in order.
  ASSERT_TRUE(x->run("xdotool", {"key", "F8", "ctrl+s", "F7"}));
  // The result is not checked; the comparison below reports any shortfall.
  eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() >= 4;
  });
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {"F8", true}, {"F8", false}, {"Ctrl+S", true}, {"Ctrl+S", false}}));
  }
  service->unregister_shortcut(f8);
  // Once released, the key can be grabbed by the other service.
  EXPECT_TRUE(other->register_shortcut(f8, "F8"));

  // The server going away ends both services' loops; the process goes on, and a grab is refused.
  testing_support::StderrWatch err;
  { auto gone = std::move(*x); }
  EXPECT_TRUE(eventually([&] {
    auto text = err.text();
    auto first = text.find("global shortcuts stop");
    // Each of the two services prints the stop line once, so it must appear twice.
    return first != std::string::npos && text.find("global shortcuts stop", first + 1) != std::string::npos;
  })) << err.text();
  EXPECT_FALSE(service->register_shortcut(ctrl_s, "Ctrl+S"));
}

}  // namespace
