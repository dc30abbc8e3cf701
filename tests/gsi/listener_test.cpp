// The game-state listener over real loopback sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/fs.hpp"
#include "support/fake_game.hpp"
#include "gsi/gsi.hpp"
#include "lib/links.hpp"
#include "recorder/recorder.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "support/lasting_app.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using testing_support::connect_to;
using testing_support::send_all;

constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string status_answer(const std::string& status) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// Everything the server answers until it closes ("" when it closed without an answer).
std::string read_answer(int fd) {
  std::string out = testing_support::read_all(fd);
  ::close(fd);
  return out;
}

std::string exchange(std::uint16_t port, const std::vector<std::string>& pieces,
                     std::chrono::milliseconds between = 0ms) {
  int fd = connect_to(port);
  if (fd < 0) return "connect failed";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(between);
    send_all(fd, pieces[i]);
  }
  return read_answer(fd);
}

std::string push(const std::string& body, const std::string& extra_headers = "") {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + extra_headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string good_body(const std::string& token = gsi_test::kToken) {
  return R"({"provider":{"name":"Counter-Strike: Global Offensive","appid":730,"steamid":"7656"},)"
         R"("auth":{"token":")" +
         token + R"("},"map":{"name":"de_nuke","phase":"live","round":2,"mode":"competitive"}})";
}

// A listener whose handler records the documents it got.
struct Served {
  shell::App app{shell::Folders{}};
  std::mutex mu;
  std::vector<nlohmann::json> docs;
  std::uint16_t port = 0;

  explicit Served(gsi::ConnectionLimits limits = {}) {
    auto bound = gsi::serve(
        0, app,
        [this](shell::App&, const nlohmann::json& doc) {
          std::lock_guard lock(mu);
          docs.push_back(doc);
        },
        limits);
    EXPECT_TRUE(bound.has_value());
    port = *bound;
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return docs.size();
  }
};

Served& shared_listener() {
  static Served* s = new Served();  // serves until the test process ends
  return *s;
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;
  std::string answer;
  bool handled;
};

TEST(GsiListener, RequestsAsATable) {
  std::string big_header = "POST / HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\nContent-Length: 2\r\n\r\n{}";
  std::string header_no_end = "POST / HTTP/1.1\r\nX-Pad: " + std::string(8193 - 25, 'a');
  header_no_end.resize(8193, 'a');
  std::string body_max(65536, ' ');
  body_max.front() = '{';
  body_max.back() = '}';
  std::string split = push(R"({"a":1})");

  std::vector<Case> cases = {
      {"good push", {push(good_body())}, kOk, true},
      {"split header, end in a later chunk", {split.substr(0, 10), split.substr(10, 25), split.substr(35)}, kOk, true},
      {"length 65536 accepted", {push(body_max)}, kOk, true},
      {"length 65537", {"POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n"}, status_answer("413 Content Too Large"),
       false},
      {"header over 8192 without its end", {header_no_end}, status_answer("431 Request Header Fields Too Large"),
       false},
      {"header block over 8192 with its end", {big_header}, status_answer("431 Request Header Fields Too Large"),
       false},
      {"no content length", {"POST / HTTP/1.1\r\nHost: x\r\n\r\n{}"}, status_answer("411 Length Required"), false},
      {"negative length", {"POST / HTTP/1.1\r\nContent-Length: -2\r\n\r\n{}"}, status_answer("411 Length Required"),
       false},
      {"length with a letter", {"POST / HTTP/1.1\r\nContent-Length: 2x\r\n\r\n{}"},
       status_answer("411 Length Required"), false},
      {"empty length", {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n{}"}, status_answer("411 Length Required"), false},
      {"first of two lengths decides", {"POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 99\r\n\r\n{}"}, kOk,
       true},
      {"capital name, +12 between spaces", {"POST / HTTP/1.1\r\nCONTENT-LENGTH:  +12 \r\n\r\n{\"k\":\"1234\"}"}, kOk,
       true},
      {"body cut to its length", {"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}garbage"}, kOk, true},
      {"bad JSON answered but dropped", {push("{\"auth\":")}, kOk, false},
      {"nested too deep: answered but dropped", {push("{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}")},
       kOk, false},
      {"brackets inside strings do not count", {push("{\"a\":\"" + std::string(200, '[') + "\"}")}, kOk, true},
      {"GET", {"GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"}, status_answer("405 Method Not Allowed"), false},
      {"lower-case post", {"post / HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}"}, status_answer("405 Method Not Allowed"),
       false},
      {"closes at once", {}, "", false},
      {"closes before the whole body", {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n{}"}, "", false},
  };
  auto& served = shared_listener();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = served.count();
    std::string answer;
    if (std::string(c.name) == "closes before the whole body") {
      int fd = connect_to(served.port);
      send_all(fd, c.pieces[0]);
      ::shutdown(fd, SHUT_WR);
      answer = read_answer(fd);
    } else if (c.pieces.empty()) {
      ::close(connect_to(served.port));
    } else {
      answer = exchange(served.port, c.pieces, 20ms);
    }
    EXPECT_EQ(answer, c.answer);
    // A good push right after shows the listener moved on. Handlers run after the answer, one connection after
    // another, so once a further request is answered every earlier handler has returned.
    EXPECT_EQ(exchange(served.port, {push("{\"probe\":1}")}), kOk);
    EXPECT_EQ(exchange(served.port, {"GET / HTTP/1.1\r\n\r\n"}), status_answer("405 Method Not Allowed"));
    std::size_t after = served.count();
    EXPECT_EQ(after - before, c.handled ? 2u : 1u);
  }
  std::lock_guard lock(served.mu);
  ASSERT_GE(served.docs.size(), 2u);
  EXPECT_EQ(served.docs[0]["map"]["name"], "de_nuke");
}

TEST(GsiListener, SlowClientIsCutAtTheDeadlineAndTheNextPushIsServed) {
  Served served(gsi::ConnectionLimits{400ms, 1200ms});
  std::atomic<bool> stop{false};
  std::string slow_answer = "unset";
  std::thread slow([&] {
    int fd = connect_to(served.port);
    send_all(fd, "POST / HTTP/1.1\r\n");
    // A byte well within the read time-out, again and again: only the overall deadline ends it.
    for (int i = 0; i < 40 && !stop; ++i) {
      std::this_thread::sleep_for(100ms);
      send_all(fd, "X");
    }
    slow_answer = read_answer(fd);
  });
  std::this_thread::sleep_for(150ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(served.port, {push(good_body())}), kOk);
  auto waited = std::chrono::steady_clock::now() - t0;
  stop = true;
  slow.join();
  EXPECT_EQ(slow_answer, "");
  EXPECT_LT(waited, testing_support::scaled(3s));
  EXPECT_EQ(exchange(served.port, {"GET / HTTP/1.1\r\n\r\n"}), status_answer("405 Method Not Allowed"));
  EXPECT_EQ(served.count(), 1u);
}

TEST(GsiListener, StalledClientGetsNoAnswerAfterTheReadTimeOut) {
  Served served(gsi::ConnectionLimits{300ms, 5000ms});
  auto t0 = std::chrono::steady_clock::now();
  int fd = connect_to(served.port);
  send_all(fd, "POST / HTTP/1.1\r\nContent-Le");
  EXPECT_EQ(read_answer(fd), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing_support::scaled(2s));
}

TEST(GsiListener, BusyPortIsReportedAndLoopbackOnly) {
  auto& served = shared_listener();
  shell::App app{shell::Folders{}};
  EXPECT_FALSE(gsi::listen(served.port, app, [](shell::App&, const nlohmann::json&) {}));
  auto again = gsi::serve(served.port, app, [](shell::App&, const nlohmann::json&) {});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().find("(os error 98)"), std::string::npos) << again.error();

  // Bound to 127.0.0.1 only: the socket's own address says so.
  int fd = connect_to(served.port);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
  ::close(fd);
}

// The whole road for Counter-Strike 2: a push with the wrong token is answered and changes nothing; the right one
// makes the game connected.
TEST(GsiListener, TokenDecidesWhetherAPushCounts) {
  static gsi_test::Rig* rig = new gsi_test::Rig();  // the listener thread keeps the application
  auto bound = gsi::serve(0, rig->app, cs2::on_update);
  ASSERT_TRUE(bound);
  EXPECT_EQ(exchange(*bound, {push(good_body("00112233445566778899AABBCCDDEEFF"))}), kOk);
  EXPECT_EQ(exchange(*bound, {push(R"({"map":{"name":"de_nuke"}})")}), kOk);
  // The handler of the last push has run once a further connection is answered.
  EXPECT_EQ(exchange(*bound, {"GET / HTTP/1.1\r\n\r\n"}), status_answer("405 Method Not Allowed"));
  EXPECT_EQ(cs2::status(rig->app).state, "notChecked");
  {
    std::lock_guard lock(rig->cs->mu);
    EXPECT_FALSE(rig->cs->inner.gsi.map.has_value());
  }
  EXPECT_EQ(exchange(*bound, {push(good_body())}), kOk);
  EXPECT_EQ(exchange(*bound, {"GET / HTTP/1.1\r\n\r\n"}), status_answer("405 Method Not Allowed"));
  EXPECT_EQ(cs2::status(rig->app).state, "connected");
  std::lock_guard lock(rig->cs->mu);
  EXPECT_EQ(rig->cs->inner.gsi.map, "de_nuke");
}

}  // namespace

namespace {

// A listening socket on a port of the system's choosing, held until the test lets it go.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  HeldPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldPort() { release(); }
};

// Preparing a game: the token is made once for both games, a busy port is reported and tried again next time.
TEST(GsiPrepare, BusyPortThenListening) {
  static testing_support::TempDir* dir = new testing_support::TempDir();
  static gsi_test::Fake* fake = new gsi_test::Fake();
  static shell::App* app = [] {
    shell::Folders folders;
    folders.config = dir->path() / "config";
    return new shell::App(folders);
  }();

  // Hold a port so the first preparation finds it busy.
  HeldPort holder;
  const std::uint16_t port = holder.port;

  auto env = fake->env();
  env.port = port;
  auto cs = std::make_shared<cs2::Cs2>(env);
  app->manage(cs);
  auto denv = fake->env();
  denv.port = 0;
  auto dota = std::make_shared<dota2::Dota2>(denv);
  app->manage(dota);

  EXPECT_EQ(cs2::status(*app).state, "notChecked");
  ::testing::internal::CaptureStderr();
  cs2::prepare(*app);
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "gsi: port " + std::to_string(port) + " is busy: Address already in use (os error 98)\n");
  EXPECT_EQ(cs2::status(*app).state, "notFound");
  {
    std::lock_guard lock(cs->mu);
    EXPECT_TRUE(cs->inner.port_busy);
    EXPECT_FALSE(cs->inner.listening);
    ASSERT_TRUE(cs->inner.token);
  }
  auto token = *cs->inner.token;
  EXPECT_EQ(*base::read_file(dir->path() / "config" / "cs2-token"), token);

  holder.release();
  cs2::prepare(*app);
  {
    std::lock_guard lock(cs->mu);
    EXPECT_FALSE(cs->inner.port_busy);
    EXPECT_TRUE(cs->inner.listening);
  }
  cs2::prepare(*app);  // started once: a further preparation binds nothing

  dota2::prepare(*app);
  {
    std::lock_guard lock(dota->mu);
    EXPECT_EQ(dota->inner.token, token);  // one token for both games
  }

  EXPECT_EQ(exchange(port, {push(good_body(token))}), kOk);
  EXPECT_EQ(exchange(port, {"GET / HTTP/1.1\r\n\r\n"}), status_answer("405 Method Not Allowed"));
  EXPECT_EQ(cs2::status(*app).state, "connected");
  EXPECT_EQ(dota2::status(*app).state, "notFound");
}

// Saved settings prepare the games their switches name; a port that was busy is tried again at the next save.
TEST(GsiPrepare, SettingsSavesRetryABusyPortAndTheSwitchesChooseTheGame) {
  testing_support::TempHome home;
  home.write_settings({{"autoClip", false}, {"autoClipDota", false}});
  static gsi_test::Fake* fake = new gsi_test::Fake();
  shell::App& app = testing_support::lasting_app(home.folders());  // listener threads keep it
  HeldPort cs2_port, dota2_port;
  auto cs_env = fake->env();
  cs_env.port = cs2_port.port;
  auto dota_env = fake->env();
  dota_env.port = dota2_port.port;
  auto cs = std::make_shared<cs2::Cs2>(cs_env);
  auto dota = std::make_shared<dota2::Dota2>(dota_env);
  auto recorder = std::make_shared<recorder::Recorder>();
  recorder->games = lib::game_links();  // as in the application: the recorder prepares the games
  app.manage(recorder);
  auto store = std::make_shared<recorder_settings::SettingsStore>();
  store->links = lib::settings_links();  // what a saved setting sets going, as in the application
  app.manage(store);
  app.manage(cs);
  app.manage(dota);
  auto save = [&](bool cs2_on, bool dota2_on) {
    auto s = recorder_settings::current(app);
    s.auto_clip = cs2_on;
    s.auto_clip_dota = dota2_on;
    ASSERT_TRUE(recorder_settings::recorder_set_settings(app, app.state<recorder_settings::SettingsStore>(), s));
  };
  auto flags = [](auto& game) {
    std::lock_guard lock(game.mu);
    return std::pair(game.inner.listening, game.inner.port_busy);
  };

  // Counter-Strike 2 on, its port taken: the preparation finds it busy. Dota 2 stays untouched.
  save(true, false);
  ASSERT_TRUE(testing_support::eventually([&] { return flags(*cs).second; }));
  EXPECT_FALSE(flags(*cs).first);
  EXPECT_EQ(cs2::status(app).state, "notFound");

  // Freed, the next save binds it.
  cs2_port.release();
  save(true, false);
  // "listening" goes up while the bind is tried, so the settled state is listening and not busy.
  ASSERT_TRUE(testing_support::eventually([&] { return flags(*cs) == std::pair(true, false); }));
  int fd = connect_to(cs2_port.port);
  EXPECT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(flags(*dota), std::pair(false, false));
  {
    std::lock_guard lock(dota->mu);
    EXPECT_FALSE(dota->inner.token);
  }

  // Dota 2 on and Counter-Strike 2 off: only Dota 2 is prepared (its port is still taken, so it is busy).
  save(false, true);
  ASSERT_TRUE(testing_support::eventually([&] { return flags(*dota).second; }));
  dota2_port.release();
  save(false, true);
  ASSERT_TRUE(testing_support::eventually([&] { return flags(*dota) == std::pair(true, false); }));
  fd = connect_to(dota2_port.port);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

}  // namespace
