// The menu-bar icon: the dot drawing, the state shown on the icon, the labels and the menu's actions.
#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <future>
#include <thread>

#include "shell/menu_bar.hpp"
#include "support/lasting_app.hpp"
#include "support/wait.hpp"
#include "support/temp_home.hpp"
#include "tray/tray.hpp"
#include "upload/upload.hpp"

namespace {

using nlohmann::json;
using tray::TrayState;

// An image of w by h pixels, each the four bytes of `px`, in row order; a zero width or height
// gives no pixel bytes.
shell::Image filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  shell::Image img{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) img.rgba.insert(img.rgba.end(), px.begin(), px.end());
  return img;
}

std::array<std::uint8_t, 4> pixel(const shell::Image& img, std::uint32_t x, std::uint32_t y) {
  // Row-major, four bytes per pixel: in a 32-wide image, pixel (2, 1) starts at byte (1 * 32 + 2)
  // * 4 = 136.
  const auto* p = &img.rgba[(std::size_t{y} * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(WithDot, PixelsOfA32By32Icon) {
  const std::array<std::uint8_t, 4> base{10, 20, 30, 40};
  auto src = filled(32, 32, base);
  // Both dots are drawn from the same source, which must come out unchanged.
  auto red = tray::with_dot(src, tray::kRedDot);
  auto amber = tray::with_dot(src, tray::kAmberDot);
  EXPECT_EQ(src, filled(32, 32, base));  // the input stays as it was
  struct Case {
    std::uint32_t x, y;
    std::array<std::uint8_t, 4> red, amber;
  };
  // Per colour: the dot's colour inside it, opaque white in the ring around it, the source beyond;
  // each note's d is the distance from the dot's centre.
  const Case cases[] = {
      {22, 22, {222, 26, 42, 255}, {245, 165, 36, 255}},  // the centre
      {31, 22, {255, 255, 255, 255}, {255, 255, 255, 255}},  // d = 9.1: in the ring
      {31, 31, base, base},                                  // d = 12.9: outside
      {0, 0, base, base},
      {22, 15, {222, 26, 42, 255}, {245, 165, 36, 255}},     // d = 6.9: still the dot
      {22, 14, {255, 255, 255, 255}, {255, 255, 255, 255}},  // d = 7.9: just past r = 7.68
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pixel(red, c.x, c.y), c.red) << c.x << "," << c.y;
    EXPECT_EQ(pixel(amber, c.x, c.y), c.amber) << c.x << "," << c.y;
  }
}

TEST(WithDot, EmptyAndTinyImages) {
  // An image with no pixels comes back equal, with nothing drawn.
  EXPECT_EQ(tray::with_dot(shell::Image{}, tray::kRedDot), shell::Image{});
  EXPECT_EQ(tray::with_dot(shell::Image{0, 5, {}}, tray::kRedDot), (shell::Image{0, 5, {}}));
  // 2 x 2: ring = 1.0 (the minimum), r = 0.48, centre (0.52, 0.52): pixel (0,0) is at d = 0.03 (dot),
  // (1,0) and (0,1) at d = 0.98 (ring), (1,1) at d = 1.38 (ring, r + ring = 1.48).
  auto dot = tray::with_dot(filled(2, 2, {0, 0, 0, 0}), tray::kRedDot);
  EXPECT_EQ(pixel(dot, 0, 0), (std::array<std::uint8_t, 4>{222, 26, 42, 255}));
  EXPECT_EQ(pixel(dot, 1, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(dot, 1, 1), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
  // A pixel buffer shorter than its size says is left alone rather than overrun.
  shell::Image broken{4, 4, std::vector<std::uint8_t>(8, 7)};
  EXPECT_EQ(tray::with_dot(broken, tray::kRedDot), broken);
}

using testing_support::lasting_app;

// An application with its tray state registered and its main loop running on a thread of its own.
struct TrayApp {
  // Members start in declaration order: the home exists before the app is fetched with its
  // folders, and the loop thread starts last, in the constructor body.
  testing_support::TempHome home;
  shell::App& app = lasting_app(home.folders());
  std::promise<int> exit_code;
  std::thread loop;
  TrayApp() {
    // Both states are registered before the loop thread starts.
    app.manage(std::make_shared<tray::Tray>(), "Tray");
    app.manage(std::make_shared<upload::Transfers>(), "Transfers");
    // The loop's return value lands in the promise that exited reads.
    loop = std::thread([this] { exit_code.set_value(app.run_loop()); });
  }
  ~TrayApp() {
    // Asks the loop to end, then waits for its thread; after exited the thread is already joined
    // and no longer joinable.
    app.exit(0);
    if (loop.joinable()) loop.join();
  }
  // Waits until the main loop has run everything posted so far.
  // False when the loop has ended instead.
  bool drain() {
    // The promise is shared so the posted task keeps it alive even when drain has stopped waiting.
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    app.post([done] { done->set_value(); });
    return ran.wait_for(testing_support::scaled(std::chrono::seconds(10))) == std::future_status::ready;
  }
  // The exit code, or none when the loop still runs after `wait`.
  std::optional<int> exited(std::chrono::milliseconds wait) {
    // A promise hands out its future only once, so exited may be called only once per TrayApp.
    auto f = exit_code.get_future();
    if (f.wait_for(testing_support::scaled(wait)) != std::future_status::ready) return std::nullopt;
    loop.join();
    return f.get();
  }
  tray::Tray& tray() { return app.state<tray::Tray>(); }
  shell::TrayIcon& icon() { return *tray().items->icon; }
  json menu() { return icon().describe()["menu"]; }
  // Entries count the separators: 0 open, 1 separator, 2 save, 3 stop, 4 separator, 5 quit.
  bool enabled(std::size_t entry) { return menu()[entry]["enabled"]; }
};

TEST(TrayCreate, MenuIconAndTooltipBeforeAnyState) {
  TrayApp t;
  ASSERT_TRUE(tray::create(t.app));
  auto d = t.icon().describe();
  EXPECT_EQ(d["id"], "main");
  EXPECT_EQ(d["tooltip"], "Velmorak");
  EXPECT_EQ(d["menuOnLeftClick"], false);
  // The image is described by its size alone.
  EXPECT_EQ(d["icon"], json({{"width", 32}, {"height", 32}}));
  const json menu = json::array({{{"id", "tray-open"}, {"text", "Open Velmorak"}, {"enabled", true}}, "separator",
                                 {{"id", "tray-save"}, {"text", "Save clip (F8)"}, {"enabled", false}},
                                 {{"id", "tray-stop"}, {"text", "Stop recording"}, {"enabled", false}}, "separator",
                                 {{"id", "tray-quit"}, {"text", "Quit"}, {"enabled", true}}});
  EXPECT_EQ(d["menu"], menu);
  // With no state reported, the icon carries the plain window image.
  EXPECT_EQ(*t.icon().icon(), shell::default_window_icon());
}

TEST(TrayState, EachStateShowsItsIconTooltipAndItems) {
  TrayApp t;
  ASSERT_TRUE(tray::create(t.app));
  const auto plain = shell::default_window_icon();
  struct Case {
    TrayState state;
    const char* tooltip;
    bool items_enabled;
    shell::Image icon;
  };
  // Recording draws the red dot and enables save and stop; an error draws the amber dot; idle
  // shows the plain image; error and idle both leave those two items disabled.
  const Case cases[] = {
      {TrayState::Recording, "Velmorak: recording", true, tray::with_dot(plain, tray::kRedDot)},
      {TrayState::Error, "Velmorak: recording stopped. Open the app to see why.", false,
       tray::with_dot(plain, tray::kAmberDot)},
      {TrayState::Idle, "Velmorak", false, plain},
  };
  for (const auto& c : cases) {
    // set_state posts its change to the main loop; drain waits until that has run before the icon
    // is read.
    tray::set_state(t.app, c.state);
    t.drain();
    EXPECT_EQ(t.icon().tooltip(), c.tooltip);
    EXPECT_EQ(t.enabled(2), c.items_enabled);
    EXPECT_EQ(t.enabled(3), c.items_enabled);
    EXPECT_EQ(*t.icon().icon(), c.icon);
  }
}

TEST(TrayState, FirstReportAppliesRepeatsPostNothingAndChangesApplyInOrder) {
  TrayApp t;
  ASSERT_TRUE(tray::create(t.app));
  // The first report applies even though it is the idle state the icon already looks like.
  t.icon().set_tooltip("changed behind our back");
  tray::set_state(t.app, TrayState::Idle);
  t.drain();
  EXPECT_EQ(t.icon().tooltip(), "Velmorak");

  // A repeat posts nothing: what the icon shows stays untouched.
  t.icon().set_tooltip("untouched");
  tray::set_state(t.app, TrayState::Idle);
  t.drain();
  EXPECT_EQ(t.icon().tooltip(), "untouched");

  // Two changes in a row: the icon ends on the last.
  tray::set_state(t.app, TrayState::Recording);
  tray::set_state(t.app, TrayState::Error);
  t.drain();
  EXPECT_EQ(t.icon().tooltip(), "Velmorak: recording stopped. Open the app to see why.");
  EXPECT_FALSE(t.enabled(2));
}

TEST(TrayState, WithoutWindowIconNoImageButTooltipAndItemsFollow) {
  TrayApp t;
  // With no window image the icon has no picture at all.
  ASSERT_TRUE(tray::create(t.app, std::nullopt));
  EXPECT_EQ(t.icon().describe()["icon"], nullptr);
  tray::set_state(t.app, TrayState::Recording);
  t.drain();
  EXPECT_FALSE(t.icon().icon());
  EXPECT_EQ(t.icon().tooltip(), "Velmorak: recording");
  EXPECT_TRUE(t.enabled(3));
}

TEST(TrayState, ReportsBeforeTheIconExistsAreKeptNotShown) {
  TrayApp t;
  // No icon exists yet; the report is posted but has nothing to change.
  tray::set_state(t.app, TrayState::Recording);
  t.drain();  // nothing to apply to, and nothing fails
  ASSERT_TRUE(tray::create(t.app));
  // The new icon shows the idle tooltip, not the earlier recording one.
  EXPECT_EQ(t.icon().tooltip(), "Velmorak");
}

json labels_json() {
  // Only the menu texts; each test adds the tooltips it needs.
  return {{"open", "Öffnen"}, {"save", "Clip speichern"}, {"stop", "Stopp"}, {"quit", "Beenden"}};
}

TEST(TrayLabels, BeforeAnyStateTextsChangeButTheTooltipWaits) {
  TrayApp t;
  ASSERT_TRUE(tray::create(t.app));
  auto j = labels_json();
  j["idle"] = "Bereit";
  j["recording"] = "Aufnahme";
  // The labels apply at once, without a drain: the menu texts change now, while the idle tooltip
  // takes effect only when a state is reported.
  tray::tray_set_labels(t.app, t.tray(), tray::read_labels(j).value());
  auto m = t.menu();
  EXPECT_EQ(m[0]["text"], "Öffnen");
  EXPECT_EQ(m[2]["text"], "Clip speichern");
  EXPECT_EQ(m[3]["text"], "Stopp");
  EXPECT_EQ(m[5]["text"], "Beenden");
  EXPECT_EQ(t.icon().tooltip(), "Velmorak");
  tray::set_state(t.app, TrayState::Idle);
  t.drain();
  EXPECT_EQ(t.icon().tooltip(), "Bereit");
}

TEST(TrayLabels, WhileRecordingTheNewTooltipShowsAtOnce) {
  TrayApp t;
  ASSERT_TRUE(tray::create(t.app));
  tray::set_state(t.app, TrayState::Recording);
  t.drain();
  auto j = labels_json();
  j["recording"] = "Aufnahme läuft";
  tray::tray_set_labels(t.app, t.tray(), tray::read_labels(j).value());
  // Checked without a drain: while recording, the new recording tooltip is set directly.
  EXPECT_EQ(t.icon().tooltip(), "Aufnahme läuft");
  EXPECT_TRUE(t.enabled(2));
}

TEST(TrayLabels, AbsentOrNullTooltipsKeepTheirValues) {
  TrayApp t;
  auto j = labels_json();
  j["idle"] = "Bereit";
  j["recording"] = "Aufnahme";
  j["error"] = "Fehler";
  // The tooltips are stored in the tray state even though no icon exists.
  tray::tray_set_labels(t.app, t.tray(), tray::read_labels(j).value());
  // Null, absent, and one given: only the given one changes.
  j = labels_json();
  j["idle"] = nullptr;
  j["error"] = "Aufnahme gestoppt";
  j["other"] = 5;  // an unknown key is ignored
  tray::tray_set_labels(t.app, t.tray(), tray::read_labels(j).value());  // no icon yet: the texts are dropped
  // Idle was null and recording absent, so both keep their first values; error was given and
  // changes.
  EXPECT_EQ(t.tray().tooltips.idle, "Bereit");
  EXPECT_EQ(t.tray().tooltips.recording, "Aufnahme");
  EXPECT_EQ(t.tray().tooltips.error, "Aufnahme gestoppt");
  // Shown as such once the icon exists.
  ASSERT_TRUE(tray::create(t.app));
  tray::set_state(t.app, TrayState::Recording);
  t.drain();
  EXPECT_EQ(t.icon().tooltip(), "Aufnahme");
}

TEST(TrayLabels, RecordForms) {
  // Array form: open, save, stop, quit, then idle, recording and error; a null idle reads as none.
  auto arr = tray::read_labels(json::parse(R"(["o","s","t","q",null,"r","e"])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->quit, "q");
  EXPECT_FALSE(arr->idle);
  EXPECT_EQ(arr->recording, "r");
  EXPECT_EQ(arr->error, "e");
  EXPECT_TRUE(tray::read_labels(json::parse(R"(["o","s","t","q"])")));
  // Refused: quit missing, quit not a string, idle neither a string nor null, and a bare string in
  // place of a record.
  for (const char* bad : {R"({"open":"o","save":"s","stop":"t"})", R"({"open":"o","save":"s","stop":"t","quit":1})",
                          R"({"open":"o","save":"s","stop":"t","quit":"q","idle":false})", R"("labels")"}) {
    EXPECT_FALSE(tray::read_labels(json::parse(bad))) << bad;
  }
}

TEST(TrayMenu, OpenAndLeftClickReleaseBringTheWindowBack) {
  TrayApp t;
  ASSERT_TRUE(tray::create(t.app));
  // The main window, hidden and minimized before every case, shows whether the event brought it
  // back.
  auto& w = t.app.main_window();
  using K = shell::IconEvent::Kind;
  using B = shell::MouseButton;
  using S = shell::ButtonState;
  struct Case {
    shell::IconEvent event;
    bool shows;
  };
  // Only the release of a left click shows, restores and focuses the window; a press, a right
  // click, a double click and pointer movement do not.
  const Case cases[] = {
      {{K::Click, B::Left, S::Up}, true},       {{K::Click, B::Left, S::Down}, false},
      {{K::Click, B::Right, S::Up}, false},     {{K::DoubleClick, B::Left, S::Up}, false},
      {{K::Enter, B::Left, S::Up}, false},      {{K::Move, B::Left, S::Up}, false},
      {{K::Leave, B::Left, S::Up}, false},
  };
  for (const auto& c : cases) {
    // Reset each round, so one case's result never carries into the next.
    w.hide();
    w.minimize();
    t.icon().icon_event(c.event);
    EXPECT_EQ(w.visible(), c.shows);
    EXPECT_EQ(w.minimized(), !c.shows);
    EXPECT_EQ(w.focused(), c.shows);
  }
  w.hide();
  w.minimize();
  EXPECT_TRUE(t.icon().click_item("tray-open"));
  EXPECT_TRUE(w.visible());
  EXPECT_FALSE(w.minimized());
  EXPECT_TRUE(w.focused());
}

TEST(TrayMenu, DisabledItemsAndUnknownIdsDeliverNothing) {
  TrayApp t;
  ASSERT_TRUE(tray::create(t.app));
  // Disabled entries answer false, and ids match with case, so "tray-Quit" is unknown.
  EXPECT_FALSE(t.icon().click_item("tray-save"));
  EXPECT_FALSE(t.icon().click_item("tray-stop"));
  EXPECT_FALSE(t.icon().click_item("tray-Quit"));
  // An unknown menu id passed straight to the handler changes nothing.
  tray::on_menu_event(t.app, "something-else");  // nothing happens
  // The loop still runs what is posted after those clicks.
  EXPECT_TRUE(t.drain());
}

TEST(TrayMenu, QuitWithoutTransfersExitsWithZero) {
  TrayApp t;
  ASSERT_TRUE(tray::create(t.app));
  // With no transfers running, quit ends the loop and its exit code is zero.
  EXPECT_TRUE(t.icon().click_item("tray-quit"));
  EXPECT_EQ(t.exited(std::chrono::seconds(5)), 0);
}

TEST(MenuBarPng, DecodesBackToTheImage) {
  auto img = tray::with_dot(shell::default_window_icon(), tray::kRedDot);
  std::string png = shell::encode_png(img);
  // The first eight bytes must be the PNG signature; the length is given so the literal is taken
  // whole.
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Walk the chunks, checking each CRC; inflate IDAT and compare the rows.
  std::size_t pos = 8;
  std::string idat, types;
  // A big-endian 32-bit number at `at`, the way PNG stores lengths and checksums.
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  // Every chunk has 12 bytes of framing: a length, a four-letter type, then after the data a
  // checksum.
  while (pos + 12 <= png.size()) {
    std::uint32_t len = u32(pos);
    std::string type = png.substr(pos + 4, 4);
    // The chunk's data and checksum must fit in what is left.
    ASSERT_LE(pos + 12 + len, png.size());
    // The CRC covers the type and the data, len + 4 bytes starting at the type.
    uLong crc = ::crc32(0L, reinterpret_cast<const Bytef*>(png.data() + pos + 4), len + 4);
    EXPECT_EQ(crc, u32(pos + 8 + len)) << type;
    if (type == "IHDR") {
      EXPECT_EQ(u32(pos + 8), 32u);
      EXPECT_EQ(u32(pos + 12), 32u);
      // After width and height come five fixed header bytes.
      EXPECT_EQ(png.substr(pos + 16, 5), std::string("\x08\x06\x00\x00\x00", 5));
    }
    // Image data may span several IDAT chunks; their data joins into one zlib stream.
    if (type == "IDAT") idat += png.substr(pos + 8, len);
    types += type + " ";
    pos += 12 + len;
  }
  EXPECT_EQ(types, "IHDR IDAT IEND ");
  // Each of the 32 rows inflates to one filter byte plus 32 * 4 pixel bytes, so 32 * 129 = 4128
  // bytes in all.
  std::vector<Bytef> raw(32 * (32 * 4 + 1));
  uLongf raw_len = raw.size();
  ASSERT_EQ(::uncompress(raw.data(), &raw_len, reinterpret_cast<const Bytef*>(idat.data()), idat.size()), Z_OK);
  ASSERT_EQ(raw_len, raw.size());
  for (std::size_t y = 0; y < 32; ++y) {
    // A zero filter byte leaves the row as raw pixels, so each row matches the image's 128 bytes
    // starting at y * 128.
    EXPECT_EQ(raw[y * 129], 0);
    EXPECT_TRUE(std::equal(raw.begin() + y * 129 + 1, raw.begin() + (y + 1) * 129, img.rgba.begin() + y * 128));
  }
}

}  // namespace
