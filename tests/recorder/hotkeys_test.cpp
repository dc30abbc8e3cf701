// The recorder's hotkeys through the shell's global-shortcut service: a recording fake, and X11 grabs under Xvfb.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "lib/run.hpp"
#include "platform/x11_shortcuts.hpp"
#include "recorder/internal.hpp"
#include "recorder/xvfb.hpp"
#include "shell/global_shortcuts.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

class FakeShortcuts : public shell::GlobalShortcuts {
 public:
  base::Status register_shortcut(const shell::Shortcut& s, const std::string& text) override {
    std::lock_guard lock(mu);
    if (refused.count(s.key)) return base::fail("HotKey already registered");
    registered.insert(text);
    return {};
  }
  void unregister_shortcut(const shell::Shortcut&) override {
    std::lock_guard lock(mu);
    ++unregistered;
  }
  std::mutex mu;
  std::set<std::string> refused, registered;
  int unregistered = 0;
};

class Hotkeys : public ::testing::Test {
 protected:
  testing_support::TempHome home;
  shell::App app{home.folders()};
  std::shared_ptr<FakeShortcuts> fake = std::make_shared<FakeShortcuts>();
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  void SetUp() override {
    lib::register_state(app);
    shell::install_global_shortcuts(fake);
    app.set_event_sink([this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(name), payload);
    });
  }
  void TearDown() override { shell::install_global_shortcuts(std::make_shared<shell::ControlShortcuts>()); }

  std::optional<nlohmann::json> wait_event(const std::string& name) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu);
        for (const auto& e : events)
          if (e.first == name) return e.second;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

TEST_F(Hotkeys, BadOrRefusedKeysLeaveTheirSlotEmptyAndTheOtherWorks) {
  testing::internal::CaptureStderr();
  auto slots = recorder::register_keys(app, "Ctrl+Nope", "F9");
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(slots.save);
  EXPECT_TRUE(slots.session);
  EXPECT_EQ(err.rfind("recorder: bad hotkey Ctrl+Nope: ", 0), 0u) << err;
  EXPECT_EQ(recorder::hotkey_for(app, "F9"), recorder::HotkeyAction::Session);

  fake->refused.insert("F9");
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
  EXPECT_EQ(recorder::hotkey_for(app, "shift + CONTROL + s"), recorder::HotkeyAction::Save);
  EXPECT_EQ(recorder::hotkey_for(app, "Alt+F5"), recorder::HotkeyAction::Session);
  EXPECT_EQ(recorder::hotkey_for(app, "Ctrl+S"), std::nullopt);
  EXPECT_EQ(recorder::hotkey_for(app, "not a key"), std::nullopt);
  recorder::unregister_hotkeys(app);
  EXPECT_EQ(fake->unregistered, 2);
  EXPECT_EQ(recorder::hotkey_for(app, "Ctrl+Shift+S"), std::nullopt);
}

TEST_F(Hotkeys, FailedActionIsReportedWithItsCode) {
  testing::internal::CaptureStderr();
  recorder::on_hotkey(app, false);
  auto failed = wait_event("recorder://action-failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->dump(), R"({"action":"save","code":"notRecording"})");
  recorder::on_hotkey(app, true);
  std::this_thread::sleep_for(200ms);
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("recorder: Save hotkey failed: notRecording\n"), std::string::npos) << err;
  EXPECT_NE(err.find("recorder: Session hotkey failed: notRecording\n"), std::string::npos) << err;
}

TEST_F(Hotkeys, BusyIsOnlyALine) {
  auto shared = app.state<recorder::Recorder>().inner;
  base::Command c;
  c.program = "sleep";
  c.args = {"30"};
  c.capture_stdout = c.capture_stderr = false;
  {
    std::lock_guard lock(shared->mu);
    shared->inner.child = std::move(*base::Child::spawn(c));
    shared->inner.saving = true;
  }
  testing::internal::CaptureStderr();
  recorder::on_hotkey(app, false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "recorder: Save hotkey failed: busy\n");
  std::lock_guard lock(mu);
  EXPECT_TRUE(events.empty());
}

TEST_F(Hotkeys, IdleKeysComeFromTheSettings) {
  recorder::hold_idle_hotkeys(app);
  EXPECT_EQ(fake->registered, (std::set<std::string>{"F8", "F9"}));
  EXPECT_EQ(recorder::hotkey_for(app, "F8"), recorder::HotkeyAction::Save);
}

TEST(X11Shortcuts, GrabsReportPressAndReleaseOnceAndRefuseATakenCombination) {
  auto x = recorder_test::Xvfb::start();
  if (!x) GTEST_SKIP() << "no Xvfb";
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", x->display().c_str(), 1);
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
  EXPECT_EQ(other->register_shortcut(f8, "F8").error(), "HotKey already registered");
  auto ctrl_s = *shell::parse_shortcut("Ctrl+S");
  ASSERT_TRUE(service->register_shortcut(ctrl_s, "Ctrl+S"));

  base::Command key;
  key.program = "xdotool";
  key.args = {"key", "F8", "ctrl+s", "F7"};
  key.env = {{"DISPLAY", x->display()}};
  auto r = base::run(key, 10s);
  ASSERT_TRUE(r && r->success());
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lock(mu);
      if (seen.size() >= 4) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                        {"F8", true}, {"F8", false}, {"Ctrl+S", true}, {"Ctrl+S", false}}));
  }
  service->unregister_shortcut(f8);
  EXPECT_TRUE(other->register_shortcut(f8, "F8"));
  if (old) ::setenv("DISPLAY", saved.c_str(), 1); else ::unsetenv("DISPLAY");
}

}  // namespace
