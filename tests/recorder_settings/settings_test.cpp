/*
 * Tests for the recorder's settings: the strict JSON reader, `RecorderSettings::clamped`, which
 * repairs values the reader accepts, the indented file writer, and the `SettingsStore` that caches
 * the file and saves through `recorder_set_settings`. Reading is tested on its own, then clamping
 * on default settings with one field edited, then writing by comparing text byte for byte and
 * reading it back. The store tests use a temporary home and an `App`, and check which file and
 * cache states each read, save or failed write leaves.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "recorder/recorder.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "shell/shortcut.hpp"
#include "support/temp_home.hpp"
#include "tray/tray.hpp"

namespace rs = recorder_settings;

namespace {

// Falls back to default settings when parsing or reading fails, so the test carries on after its
// EXPECT failures and reports the rest.
rs::RecorderSettings read_ok(const std::string& text) {
  auto doc = base::json::parse_strict(text);
  EXPECT_TRUE(doc) << text;
  auto r = rs::read_settings(*doc);
  EXPECT_TRUE(r) << text << ": " << r.error();
  return r ? *r : rs::RecorderSettings{};
}

// False for text that is not strict JSON and for a document the reader rejects; the two cases are
// not told apart.
bool reads(const std::string& text) {
  auto doc = base::json::parse_strict(text);
  return doc && rs::read_settings(*doc).has_value();
}

// Each case starts from default settings, so the result shows how clamping treats that one edited
// field.
rs::RecorderSettings clamp(auto edit) {
  rs::RecorderSettings s;
  edit(s);
  return rs::RecorderSettings::clamped(s);
}

}  // namespace

TEST(SettingsReader, MissingKeysTakeDefaultsAndUnknownKeysAreSkipped) {
  auto s = read_ok(R"({"clipSeconds":45,"unknown":[1,{"x":2}]})");
  rs::RecorderSettings expected;
  expected.clip_seconds = 45;
  EXPECT_EQ(s, expected);

  auto w = read_ok(R"({"webcam":{"x":2}})").webcam;
  // The reader accepts any number for a webcam position even out of range. Missing webcam fields
  // take their defaults, and only `clamped` pulls x back into range.
  EXPECT_EQ(w.x, 2.0);  // repaired by clamped, not by the reader
  EXPECT_EQ(w.y, 0.71);
  EXPECT_EQ(w.width, 0.25);
  EXPECT_FALSE(w.enabled);
  EXPECT_FALSE(w.device);
  EXPECT_FALSE(w.mode);
  EXPECT_EQ(rs::RecorderSettings::clamped(read_ok(R"({"webcam":{"x":2}})")).webcam.x, 1.0);
}

TEST(SettingsReader, ExactTypesOnly) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Integer fields take only integer literals (30.0 and 3e1 fail) from 0 to 4294967295. Duplicate
  // keys are refused. The array form is positional: 19 entries pass and a 20th fails.
  const Case cases[] = {
      {R"({"fps":"60"})", false},
      {R"({"clipSeconds":30.0})", false},
      {R"({"clipSeconds":3e1})", false},
      {R"({"clipSeconds":-1})", false},
      {R"({"clipSeconds":4294967296})", false},
      {R"({"clipSeconds":4294967295})", true},
      {R"({"clipSeconds":null})", false},
      {R"({"quality":"High"})", false},
      {R"({"quality":"ultra"})", true},
      {R"({"quality":{"low":null}})", true},
      {R"({"quality":{"low":1}})", false},
      {R"({"watermarkPlace":"bottom-right"})", true},
      {R"({"watermarkPlace":"center"})", false},
      {R"({"saveHotkey":null})", false},
      {R"({"monitor":null})", true},
      {R"({"monitor":3})", false},
      {R"({"gameAudio":1})", false},
      {R"({"webcam":null})", false},
      {R"({"webcam":{"x":"0.5"}})", false},
      {R"({"webcam":{"width":1}})", true},
      {R"({"webcam":{"mode":null}})", true},
      {R"({"webcam":{"mode":{"width":640,"height":480,"fps":30,"format":"mjpeg"}}})", true},
      {R"({"webcam":{"mode":{"width":640,"height":480,"format":"mjpeg"}}})", false},
      {R"({"webcam":{"mode":[640,480,30.0,"nv12"]}})", true},
      {R"({"clipSeconds":1,"clipSeconds":2})", false},  // repeated key
      {R"([45, "DP-1", false])", true},
      {R"([30,null,true,true,false,true,true,true,60,0,"high",true,true,true,"F8","F9",{},"middle-left",true])", true},
      {R"([30,null,true,true,false,true,true,true,60,0,"high",true,true,true,"F8","F9",{},"middle-left",true,1])",
       false},
      {R"("text")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(reads(c.text), c.ok) << c.text;
}

TEST(SettingsReader, ArrayFormFillsTrailingDefaults) {
  auto s = read_ok(R"([45, "DP-1", false])");
  EXPECT_EQ(s.clip_seconds, 45u);
  EXPECT_EQ(s.monitor, "DP-1");
  EXPECT_FALSE(s.game_audio);
  EXPECT_TRUE(s.microphone);
  EXPECT_EQ(s.save_hotkey, "F8");
}

TEST(SettingsClamp, Numbers) {
  // Clip length is held between 5 and 600 seconds.
  const std::pair<std::uint32_t, std::uint32_t> clips[] = {{0, 5}, {4, 5}, {5, 5}, {600, 600}, {601, 600}, {9999, 600}};
  for (auto [in, out] : clips) EXPECT_EQ(clamp([&](auto& s) { s.clip_seconds = in; }).clip_seconds, out) << in;
  // Frame rates go to the nearest of 30, 60, 120 and 144, and a tie goes to the lower one: 45 sits
  // midway between 30 and 60 and gives 30, 132 midway between 120 and 144 gives 120, and 133 gives
  // 144.
  const std::pair<std::uint32_t, std::uint32_t> fps[] = {{0, 30},    {45, 30},   {59, 60},  {90, 60},
                                                         {132, 120}, {133, 144}, {1000, 144}, {4294967295u, 144}};
  for (auto [in, out] : fps) EXPECT_EQ(clamp([&](auto& s) { s.fps = in; }).fps, out) << in;
  // Only some listed heights are kept (720 and 2160 here). Any other value, 1081 or 480, becomes
  // 0, as does 0 itself.
  const std::pair<std::uint32_t, std::uint32_t> heights[] = {{1081, 0}, {480, 0}, {720, 720}, {2160, 2160}, {0, 0}};
  for (auto [in, out] : heights) EXPECT_EQ(clamp([&](auto& s) { s.height = in; }).height, out) << in;

  // Width is held between 0.1 and 0.6 and x at no less than 0. A value that is not finite, NaN or
  // infinity, is replaced by that field's default rather than clamped.
  auto w = clamp([](auto& s) {
    s.webcam.width = 0.05;
    s.webcam.x = -0.5;
    s.webcam.y = std::numeric_limits<double>::quiet_NaN();
  }).webcam;
  EXPECT_EQ(w.width, 0.1);
  EXPECT_EQ(w.x, 0.0);
  EXPECT_EQ(w.y, 0.71);
  EXPECT_EQ(clamp([](auto& s) { s.webcam.width = 0.9; }).webcam.width, 0.6);
  EXPECT_EQ(clamp([](auto& s) { s.webcam.width = std::numeric_limits<double>::infinity(); }).webcam.width, 0.25);
}

TEST(SettingsClamp, BlankNamesBecomeNone) {
  EXPECT_FALSE(clamp([](auto& s) { s.monitor = "   "; }).monitor);
  EXPECT_FALSE(clamp([](auto& s) { s.monitor = ""; }).monitor);
  // Only a wholly blank name is dropped; a name with spaces around it is kept exactly as written.
  EXPECT_EQ(clamp([](auto& s) { s.monitor = " DP-1 "; }).monitor, " DP-1 ");
  EXPECT_FALSE(clamp([](auto& s) { s.webcam.device = "\t"; }).webcam.device);
  // White space is Unicode's: a no-break space is blank, a zero-width space is not.
  EXPECT_FALSE(clamp([](auto& s) { s.monitor = "\xC2\xA0"; }).monitor);
  EXPECT_EQ(clamp([](auto& s) { s.monitor = "\xE2\x80\x8B"; }).monitor, "\xE2\x80\x8B");
}

TEST(SettingsClamp, Hotkeys) {
  // A save hotkey that does not parse falls back to F8. A bare key, Shift with a letter, Cmd, F25
  // and leading spaces all fail, while F1 to F24, modifier chords and spaced lowercase text pass
  // unchanged.
  const std::pair<const char*, const char*> save[] = {
      {"A", "F8"},       {"Shift+A", "F8"}, {"Cmd+S", "F8"},  {"CmdOrCtrl+S", "F8"}, {"F25", "F8"},
      {"", "F8"},        {"Ctrl+", "F8"},   {"Ctrl+A+B", "F8"}, {"Ctrl+Shift", "F8"}, {" F8", "F8"},
      {"Ctrl+S", "Ctrl+S"}, {"alt+f5", "alt+f5"}, {"F13", "F13"}, {"Shift+F2", "Shift+F2"},
      {" ctrl + s ", " ctrl + s "}, {"Option+Space", "Option+Space"}, {"F24", "F24"}};
  for (auto [in, out] : save) {
    EXPECT_EQ(clamp([&](auto& s) { s.save_hotkey = in; }).save_hotkey, out) << in;
  }
  struct Pair {
    const char *save, *session, *want_save, *want_session;
  };
  // After each hotkey is checked, a session hotkey that is invalid or names the same key as the
  // save hotkey becomes F9, or F8 when the save hotkey is F9. "Cmd+S" first falls back to F8, so a
  // session hotkey of F8 then collides and becomes F9.
  const Pair pairs[] = {
      {"F8", "f8", "F8", "F9"},         {"F9", "F9", "F9", "F8"},        {"Ctrl+S", "s+control", "Ctrl+S", "F9"},
      {"Cmd+S", "F8", "F8", "F9"},      {"Ctrl+S", "Alt+S", "Ctrl+S", "Alt+S"}, {"F8", "A", "F8", "F9"},
      {"ctrl+shift+a", "Shift+Control+A", "ctrl+shift+a", "F9"},
  };
  for (const auto& p : pairs) {
    auto s = clamp([&](auto& s) {
      s.save_hotkey = p.save;
      s.session_hotkey = p.session;
    });
    EXPECT_EQ(s.save_hotkey, p.want_save) << p.save << " / " << p.session;
    EXPECT_EQ(s.session_hotkey, p.want_session) << p.save << " / " << p.session;
  }
}

TEST(Shortcut, SameKeyComparesParsedShortcutsElseTexts) {
  // Shortcuts are compared after parsing, so letter case, modifier order and aliases such as
  // "control" do not matter.
  EXPECT_TRUE(rs::same_key("ctrl+shift+a", "Shift+Control+A"));
  EXPECT_TRUE(rs::same_key("CmdOrCtrl+S", "super+s"));
  EXPECT_FALSE(rs::same_key("Ctrl+S", "Alt+S"));
  EXPECT_TRUE(rs::same_key("F25", "f25"));   // neither parses: texts compared without case
  EXPECT_FALSE(rs::same_key("F25", "F26"));
  EXPECT_FALSE(rs::same_key("F25", "F2"));
  auto a = shell::parse_shortcut("ctrl+shift+a");
  auto b = shell::parse_shortcut(" Shift + Control + A ");
  ASSERT_TRUE(a && b);
  // Parsing ignores spaces and modifier order, so both texts give the same id.
  EXPECT_EQ(a->id, b->id);
  EXPECT_NE(a->id, shell::parse_shortcut("ctrl+a")->id);
}

TEST(SettingsFile, IndentedTextByteForByte) {
  rs::RecorderSettings s;
  s.monitor = "DP-1";
  s.webcam.x = 1.0;
  s.webcam.mode = webcam::WebcamMode{1280, 720, 30.0, "mjpeg"};
  // Two-space indentation in a fixed key order. Floating fields keep a decimal point (30.0, 1.0)
  // and integer fields do not.
  const std::string expected =
      "{\n"
      "  \"clipSeconds\": 30,\n"
      "  \"monitor\": \"DP-1\",\n"
      "  \"gameAudio\": true,\n"
      "  \"microphone\": true,\n"
      "  \"callVoicesInClips\": false,\n"
      "  \"soundEffects\": true,\n"
      "  \"autoClip\": true,\n"
      "  \"autoClipDota\": true,\n"
      "  \"fps\": 60,\n"
      "  \"height\": 0,\n"
      "  \"quality\": \"high\",\n"
      "  \"captureCursor\": true,\n"
      "  \"gamesFirst\": true,\n"
      "  \"startOnLaunch\": true,\n"
      "  \"saveHotkey\": \"F8\",\n"
      "  \"sessionHotkey\": \"F9\",\n"
      "  \"webcam\": {\n"
      "    \"enabled\": false,\n"
      "    \"device\": null,\n"
      "    \"mode\": {\n"
      "      \"width\": 1280,\n"
      "      \"height\": 720,\n"
      "      \"fps\": 30.0,\n"
      "      \"format\": \"mjpeg\"\n"
      "    },\n"
      "    \"x\": 1.0,\n"
      "    \"y\": 0.71,\n"
      "    \"width\": 0.25,\n"
      "    \"mirror\": false\n"
      "  },\n"
      "  \"watermarkPlace\": \"middle-left\",\n"
      "  \"watermark\": true\n"
      "}";
  EXPECT_EQ(rs::file_text(s), expected);
  // Writing and reading back gives equal settings.
  EXPECT_EQ(read_ok(rs::file_text(s)), s);

  // Small and large numbers with a bare exponent, the way they read back.
  s.webcam.x = 1e-7;
  s.webcam.y = 0.00001;
  s.webcam.mode->fps = 1e20;
  const std::string text = rs::file_text(s);
  EXPECT_NE(text.find("\"x\": 1e-7,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"y\": 0.00001,\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"fps\": 1e20,\n"), std::string::npos) << text;
  EXPECT_EQ(read_ok(text), s);
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // Declared before `app`, so the home exists when `app` takes its folders. It starts with no
  // settings file.
  testing_support::TempHome home{testing_support::TempHome::Settings::None};
  shell::App app{home.folders()};
  void SetUp() override {
    app.manage(std::make_shared<recorder::Recorder>());
    app.manage(std::make_shared<rs::SettingsStore>());
    app.manage(std::make_shared<tray::Tray>());
  }
  void write_file(const std::string& text) {
    std::filesystem::create_directories(home.config());
    std::ofstream(home.config() / "recorder.json") << text;
  }
};

// Reading with no file gives defaults and does not write one.
TEST_F(SettingsStoreTest, NoFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(rs::current(app), rs::RecorderSettings{});
  EXPECT_FALSE(std::filesystem::exists(home.config() / "recorder.json"));
}

// Values are clamped in memory only (4 to 5, 90 to 60) and the file keeps its original text.
TEST_F(SettingsStoreTest, FileIsCleanedOnReadAndLeftAlone) {
  write_file(R"({"clipSeconds":4,"fps":90})");
  auto s = rs::current(app);
  EXPECT_EQ(s.clip_seconds, 5u);
  EXPECT_EQ(s.fps, 60u);
  EXPECT_EQ(*base::read_file(home.config() / "recorder.json"), R"({"clipSeconds":4,"fps":90})");
}

TEST_F(SettingsStoreTest, BrokenFileReadsAsDefaultsEverywhere) {
  // Each broken document makes the whole file read as defaults, with no partial values. A fresh
  // `App` per document keeps an earlier read from being answered out of a cache.
  for (const char* text : {R"({"clipSeconds":45,"fps":"60"})", R"({"clipSeconds":45,"clipSeconds":45})",
                           "{\"clipSeconds\":45,}", "{\"saveHotkey\":\"\xff\"}", "\xEF\xBB\xBF{\"clipSeconds\":45}"}) {
    shell::App other(home.folders());
    other.manage(std::make_shared<rs::SettingsStore>());
    write_file(text);
    EXPECT_EQ(rs::current(other), rs::RecorderSettings{}) << text;
  }
}

TEST_F(SettingsStoreTest, SaveWritesTheFileReplacesTheCacheAndDropsUnknownKeys) {
  write_file(R"({"clipSeconds":45,"legacy":true})");
  EXPECT_EQ(rs::current(app).clip_seconds, 45u);
  rs::RecorderSettings wanted;
  wanted.clip_seconds = 700;
  wanted.save_hotkey = "Cmd+S";
  // The save clamps first (700 to 600, the refused Cmd+S back to F8), then writes and replaces the
  // cache with the clamped value.
  auto stored = rs::recorder_set_settings(app, app.state<rs::SettingsStore>(), wanted);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->clip_seconds, 600u);
  EXPECT_EQ(stored->save_hotkey, "F8");
  EXPECT_EQ(rs::current(app), *stored);
  // The file holds what was stored, by value: the clamped length, the refused key put back, no unknown key.
  auto file = nlohmann::json::parse(*base::read_file(home.config() / "recorder.json"));
  EXPECT_EQ(file["clipSeconds"], 600);
  EXPECT_EQ(file["saveHotkey"], "F8");
  EXPECT_FALSE(file.contains("legacy"));
  // Only the 19 known keys are written, so the unknown "legacy" key is gone. No temporary file is
  // left behind.
  EXPECT_EQ(file.size(), 19u);
  EXPECT_FALSE(std::filesystem::exists(home.config() / "recorder.json.tmp"));
}

TEST_F(SettingsStoreTest, SaveCreatesTheConfigFolder) {
  std::filesystem::remove_all(home.config());
  ASSERT_TRUE(rs::recorder_set_settings(app, app.state<rs::SettingsStore>(), {}));
  EXPECT_TRUE(std::filesystem::exists(home.config() / "recorder.json"));
}

// A save that cannot write must leave both the cached settings and the file as they were.
TEST_F(SettingsStoreTest, FailedWriteKeepsCacheAndFile) {
  write_file(R"({"clipSeconds":45})");
  EXPECT_EQ(rs::current(app).clip_seconds, 45u);
  // A write that cannot complete (the file size limit is below the document) fails the save.
  rs::RecorderSettings wanted;
  wanted.clip_seconds = 90;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that going over the limit makes the write fail instead of ending the
  // test process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto stored = rs::recorder_set_settings(app, app.state<rs::SettingsStore>(), wanted);
  // The limit and handler are restored before any ASSERT can return early, so later tests run with
  // the normal file size limit.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(stored);
  // The error text carries the OS error message and number.
  EXPECT_EQ(stored.error(), "File too large (os error 27)");
  EXPECT_EQ(rs::current(app).clip_seconds, 45u);
  EXPECT_EQ(*base::read_file(home.config() / "recorder.json"), R"({"clipSeconds":45})");
}

// With empty folders there is no config directory: reads give defaults and a save fails with
// "noConfigDir".
TEST(SettingsNoConfigDir, CurrentUsesDefaultsAndSaveFails) {
  shell::App app(shell::Folders{});
  app.manage(std::make_shared<rs::SettingsStore>());
  EXPECT_EQ(rs::current(app), rs::RecorderSettings{});
  auto r = rs::recorder_set_settings(app, app.state<rs::SettingsStore>(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "noConfigDir");
}

TEST(Monitors, IdsAndPrimary) {
  std::vector<platform::Display> displays(3);
  displays[0].width = 1920, displays[0].height = 1080;
  displays[1].width = 2560, displays[1].height = 1440;
  displays[2].name = "HDMI-1";
  // An unnamed display gets the id "screen-" plus its index, and a named display uses its name.
  auto list = rs::monitors_from(displays, std::nullopt);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "screen-0");
  EXPECT_EQ(list[1].id, "screen-1");
  EXPECT_EQ(list[1].index, 1u);
  EXPECT_EQ(list[2].id, "HDMI-1");
  for (const auto& m : list) EXPECT_FALSE(m.primary);

  // Ids are not made unique, and primary is matched by name, so both displays called DP-1 are
  // marked primary.
  displays[0].name = displays[1].name = "DP-1";
  list = rs::monitors_from(displays, std::string("DP-1"));
  EXPECT_EQ(list[0].id, "DP-1");
  EXPECT_EQ(list[1].id, "DP-1");
  EXPECT_TRUE(list[0].primary && list[1].primary);
  EXPECT_FALSE(list[2].primary);
  // The JSON form has only id, width, height and primary; index and name are left out.
  EXPECT_EQ(base::json::dump_compact(rs::to_json(list[1])), R"({"id":"DP-1","width":2560,"height":1440,"primary":true})");
}
