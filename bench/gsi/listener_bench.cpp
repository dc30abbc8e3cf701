// Pushes per second one game-state listener takes on loopback, against the same client hitting a listener that only
// answers "200 OK". The pushes are Counter-Strike 2 documents of a realistic size; as in a match most of them change
// only money, health or ammunition, and every eighth adds a kill (five rounds of forty pushes make a 3K or more, whose
// clip is saved when the next round's first kill arrives).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "cs2/cs2.hpp"
#include "gsi/gsi.hpp"
#include "recorder/recorder.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "shell/runtime.hpp"

namespace {

using gsi::AutoClipRequest;

// Every push carries this token in its auth block, and Game sets the same value on the Cs2 object
// it serves.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Returns a socket connected to the loopback port. When connect fails, it closes the socket and
// returns -1.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Builds the full HTTP request for push number `push`. For push 83: 10 kills so far, round 83/40 =
// 2, money 800 + 3*50 = 950, round_kills 10 % 5 = 0 and score 20. Money steps by 50 through each
// round of 40 and starts again at 800.
std::string push_for(std::uint32_t push) {
  // The count rises by one every eighth push, so pushes 0 to 7 show no kills and push 8 shows the
  // first.
  const std::uint32_t n = push / 8;  // kills so far
  std::string body = R"({"provider":{"name":"Counter-Strike: Global Offensive","appid":730,"version":14057,)"
                     R"("steamid":"76561198000000001","timestamp":1700000000},)"
                     R"("map":{"mode":"competitive","name":"de_mirage","phase":"live","round":)" +
                     std::to_string(push / 40) +
                     R"(,"team_ct":{"score":3,"consecutive_round_losses":0,"timeouts_remaining":1,"matches_won_this_series":0},)"
                     R"("team_t":{"score":2,"consecutive_round_losses":1,"timeouts_remaining":1,"matches_won_this_series":0},)"
                     R"("num_matches_to_win_series":0},"round":{"phase":"live"},)"
                     R"("player":{"steamid":"76561198000000001","name":"me","observer_slot":1,"team":"CT",)"
                     R"("activity":"playing","state":{"health":100,"armor":100,"helmet":true,"flashed":0,"smoked":0,)"
                     R"("burning":0,"money":)" + std::to_string(800 + push % 40 * 50) + R"(,"round_kills":)" +
                     std::to_string(n % 5) + R"(,"round_killhs":0,"equip_value":4700},)"
                     R"("weapons":{"weapon_0":{"name":"weapon_knife","paintkit":"default","type":"Knife","state":"holstered"},)"
                     R"("weapon_1":{"name":"weapon_glock","paintkit":"default","type":"Pistol","ammo_clip":20,)"
                     R"("ammo_clip_max":20,"ammo_reserve":120,"state":"holstered"},)"
                     R"("weapon_2":{"name":"weapon_ak47","paintkit":"cu_ak47_asiimov","type":"Rifle","ammo_clip":30,)"
                     R"("ammo_clip_max":30,"ammo_reserve":90,"state":"active"}},)"
                     R"("match_stats":{"kills":)" +
                     std::to_string(n) + R"(,"assists":2,"deaths":4,"mvps":1,"score":)" + std::to_string(2 * n) +
                     R"(}},"auth":{"token":")" + kToken + R"("}})";
  // Content-Length comes from the body built above, so a reader can stop after exactly that many
  // bytes.
  return "POST / HTTP/1.1\r\nUser-Agent: Valve/Steam HTTP Client 1.0 (730)\r\nContent-Type: application/json\r\n"
         "Host: 127.0.0.1:3020\r\nAccept: text/html,*/*;q=0.9\r\nAccept-Encoding: gzip,identity,*;q=0\r\n"
         "Accept-Charset: ISO-8859-1,utf-8,*;q=0.7\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One push: connect, send, read the answer until the server closes.
bool one_push(std::uint16_t port, const std::string& request) {
  // A failed connect counts as a failed push without sending anything.
  int fd = connect_to(port);
  if (fd < 0) return false;
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    // A failed send leaves the rest unsent. The answer is still read, and the result depends only
    // on what comes back.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char buf[512];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A return of zero means the server closed the connection. The loop relies on the server
    // closing after each answer.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The push counts as answered when any byte came back, whatever the status line says.
  return got > 0;
}

// The baseline: reads the request and answers "200 OK", nothing else.
std::uint16_t plain_listener() {
  // Binds to port 0 so the kernel picks a free port, which getsockname then reads back into addr.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 128);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The detached thread serves for the rest of the process, one connection at a time.
  std::thread([fd] {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    for (;;) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string buf;
      char chunk[4096];
      // Stays npos until both the blank line and Content-Length are seen. Then it is the header
      // length plus 4 plus the body length, e.g. blank line at 300 with length 1500 gives 1804.
      std::size_t need = std::string::npos;
      while (need == std::string::npos || buf.size() < need) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        if (need == std::string::npos) {
          auto end = buf.find("\r\n\r\n");
          auto cl = buf.find("Content-Length: ");
          // stoul reads the digits after the header name and stops at the following "\r".
          if (end != std::string::npos && cl != std::string::npos) need = end + 4 + std::stoul(buf.substr(cl + 16));
        }
      }
      ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }).detach();
  // The port is turned back to host byte order for connect_to.
  return ntohs(addr.sin_port);
}

// A full application with a recorder, a settings store and a Cs2 game whose pushes go to
// cs2::on_update.
struct Game {
  shell::App app{shell::Folders{}};
  std::uint16_t port = 0;
  Game() {
    app.manage(std::make_shared<recorder::Recorder>());
    app.manage(std::make_shared<recorder_settings::SettingsStore>());
    auto env = gsi::default_env("cs2", 0);
    // Saving a clip returns an empty Status straight away, so the kills in the pushes cost no
    // recording or disk work.
    env.save = [](shell::App&, const AutoClipRequest&) -> base::Status { return {}; };
    auto cs = std::make_shared<cs2::Cs2>(std::move(env));
    cs->inner.token = kToken;
    app.manage(cs);
    // Port 0 lets the listener take any free port, read from the value serve returns.
    port = *gsi::serve(0, app, cs2::on_update);
  }
};

// The 1000 pushes are built once, on first use, and shared by every benchmark and thread. That is
// 25 rounds of 40.
std::vector<std::string>& requests() {
  static std::vector<std::string> r = [] {
    std::vector<std::string> v;
    for (std::uint32_t n = 0; n < 1000; ++n) v.push_back(push_for(n));
    return v;
  }();
  return r;
}

void run_client(benchmark::State& state, std::uint16_t port) {
  const auto& reqs = requests();
  // Each thread starts 97 pushes further on, so four threads send different documents. Thread 3
  // starts at 291.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 97;
  std::int64_t done = 0;
  for (auto _ : state) {
    // The index wraps with the modulo, so a long run cycles through the same 1000 pushes.
    if (!one_push(port, reqs[i++ % reqs.size()])) state.SkipWithError("push failed");
    ++done;
  }
  state.SetItemsProcessed(done);
  // Every push is counted at the size of the first request.
  state.SetBytesProcessed(done * static_cast<std::int64_t>(reqs[0].size()));
}

void BM_GsiListener(benchmark::State& state) {
  // Never deleted, and created only once even with four threads, so one listener serves both
  // thread counts.
  static Game* game = new Game();  // the listener serves until the process ends
  run_client(state, game->port);
}

void BM_PlainOkListener(benchmark::State& state) {
  // Started once. Its thread keeps serving for later runs.
  static std::uint16_t port = plain_listener();
  run_client(state, port);
}

// The listener's own reading and answering, with a handler that does nothing: where the time goes.
void BM_GsiListenerNoHandler(benchmark::State& state) {
  // The app is static so it outlives the server that refers to it. The handler ignores every
  // document.
  static std::uint16_t port = [] {
    static shell::App app{shell::Folders{}};
    return *gsi::serve(0, app, [](shell::App&, const nlohmann::json&) {});
  }();
  run_client(state, port);
}

// Real time is used because the work happens in the listener's threads, not the client's CPU time.
// Each benchmark runs with one and then four client threads.
BENCHMARK(BM_GsiListenerNoHandler)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_GsiListener)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_PlainOkListener)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

namespace {

// The handler alone, on parsed documents: the work a push costs besides the socket.
void BM_Cs2Handler(benchmark::State& state) {
  // A second Game, separate from the one BM_GsiListener uses.
  static Game* game = new Game();
  std::vector<nlohmann::json> docs;
  // Parsing happens before the timed loop, so only the handler is measured.
  for (const auto& r : requests()) docs.push_back(nlohmann::json::parse(r.substr(r.find("\r\n\r\n") + 4)));
  std::size_t i = 0;
  for (auto _ : state) cs2::on_update(game->app, docs[i++ % docs.size()]);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Cs2Handler);

void BM_ParsePush(benchmark::State& state) {
  // Push 5 has no kills yet and is in round 0.
  const auto& r = requests()[5];
  std::string body = r.substr(r.find("\r\n\r\n") + 4);
  // The null callback and false make a bad body yield a discarded value instead of throwing.
  // DoNotOptimize keeps the parse from being dropped.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(body, nullptr, false));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ParsePush);

}  // namespace
