// Inspecting a large written match through the command path (dispatch, demo id, reading ticker, parse driver,
// overview) against the demo parser alone with the same interests and an observer that does nothing; and the
// memory high-water mark of an inspect.
//
// The match is fixed: 10 players (two bots), 24 rounds of two minutes at 64 ticks per second, every controller
// updated each tick, shots, hurts and kills each round. Only the bulk of each tick (bytes nobody decodes, half of
// them noise) grows with the file: DEMO_MOVIE_BENCH_MB (default 320, about 240 MB of file) sets the size. The high-water mark is taken
// after the kernel's peak counter was reset; run it alone (--benchmark_filter=Memory) with two sizes to see that it
// follows the match, not the file.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "demo_movie/demo_movie.hpp"
#include "demo_movie/parse.hpp"
#include "demo_parser/parser/parser.hpp"
#include "lib/dispatch.hpp"
#include "match_demo.hpp"

namespace {

using match_demo::Death;
using match_demo::MatchDemo;
using match_demo::Player;

constexpr std::int32_t kRounds = 24;
constexpr std::int32_t kRoundTicks = 120 * 64;

struct BenchDemo {
  std::string path;
  std::uint64_t bytes = 0;
};

char g_path[256];

const BenchDemo& demo() {
  static const BenchDemo d = [] {
    const char* mb = std::getenv("DEMO_MOVIE_BENCH_MB");
    // The bulk compresses, so the file comes out smaller than this: 320 gives about 240 MB.
    const std::uint64_t target = (mb ? std::strtoull(mb, nullptr, 10) : 320) << 20;
    const std::uint64_t per_tick = target / (kRounds * kRoundTicks);
    std::mt19937 rng(99);
    std::vector<Player> players;
    for (std::int32_t u = 0; u < 10; ++u)
      players.push_back({u, u == 4 || u == 9 ? 0 : 76561198000000000ull + static_cast<std::uint64_t>(u),
                         "player " + std::to_string(u), static_cast<std::uint8_t>(u < 5 ? 2 : 3)});
    std::vector<std::string> bulk;  // a few shapes, reused
    for (int k = 0; k < 16; ++k) {
      std::string s(per_tick, '\0');
      for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i / 32) % 2 ? static_cast<char>(rng()) : static_cast<char>(i / 64);
      bulk.push_back(std::move(s));
    }

    BenchDemo out;
    out.path = "/tmp/demo_movie_inspect_bench_" + std::to_string(::getpid()) + ".dem";
    std::snprintf(g_path, sizeof g_path, "%s", out.path.c_str());
    std::atexit([] { std::remove(g_path); });
    std::ofstream file(out.path, std::ios::binary);
    MatchDemo m("de_bench", players, true);
    std::int32_t score[2] = {0, 0};
    for (std::int32_t r = 0; r < kRounds; ++r) {
      const std::int32_t start = 1 + r * kRoundTicks;
      m.freeze_end(start + 960);
      for (std::int32_t t = start; t < start + kRoundTicks; ++t) {
        for (const Player& p : players) m.controller(t, p);
        m.filler(t, bulk[static_cast<std::size_t>(t) % bulk.size()]);
        if (t % 16 == 0) m.fire(t, static_cast<std::int32_t>(rng() % 10));
        const std::int32_t in_round = t - start;
        if (in_round > 1500 && in_round < 6000 && in_round % 600 == 0) {
          const auto shooter = static_cast<std::int32_t>(rng() % 5) + (r % 2 ? 5 : 0);
          const auto victim = static_cast<std::int32_t>(rng() % 5) + (r % 2 ? 0 : 5);
          m.hurt(t - 20, victim, shooter, 27).hurt(t - 10, victim, shooter, 80);
          m.death(t, Death{.victim = victim, .attacker = shooter, .headshot = rng() % 3 == 0, .distance_m = 15});
        }
        if (t % 4096 == 0) file << m.take();
      }
      const std::uint8_t winner = r % 2 ? 3 : 2;
      m.round_end(start + kRoundTicks - 2, winner);
      m.score(start + kRoundTicks - 1, winner, ++score[winner - 2]);
    }
    const std::string tail = m.finish();
    file << tail;
    const std::uint32_t offset = m.file_info_offset();
    file.seekp(8);
    const char le[4] = {static_cast<char>(offset), static_cast<char>(offset >> 8), static_cast<char>(offset >> 16),
                        static_cast<char>(offset >> 24)};
    file.write(le, 4);
    file.close();
    out.bytes = std::filesystem::file_size(out.path);
    // Written back and read once, so that neither run below pays for the writing.
    ::sync();
    std::ifstream warm(out.path, std::ios::binary);
    std::vector<char> block(1 << 20);
    while (warm.read(block.data(), static_cast<std::streamsize>(block.size())) || warm.gcount() > 0) {
    }
    return out;
  }();
  return d;
}

// The observer of the parser-alone run: the driver's interests, nothing done with them.
class Idle final : public demo_parser::Observer {
 public:
  demo_parser::Interests interests() override {
    return demo_movie::parse::Reader(std::make_shared<std::atomic<bool>>(false)).interests();
  }
};

// Wall time and the process's CPU time (every thread: the command's parse runs on a pool thread) per run. The
// machine may be shared, so the CPU figure is the one to compare.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Clock {
  double cpu = 0;
  double wall = 0;
  template <class F>
  void time(F&& run) {
    const double c = cpu_seconds();
    const auto w = std::chrono::steady_clock::now();
    run();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w).count();
    cpu += cpu_seconds() - c;
  }
  void report(benchmark::State& state) const {
    const double mb = static_cast<double>(demo().bytes) / 1e6;
    const double n = static_cast<double>(state.iterations());
    state.counters["MB"] = mb;
    state.counters["MB/s_cpu"] = n * mb / cpu;
    state.counters["MB/s_wall"] = n * mb / wall;
    state.counters["cpu_ms"] = 1000 * cpu / n;
  }
};

struct Shell {
  shell::App app{shell::Folders{"/tmp", "/tmp", "/tmp", "/tmp", "/tmp"}};
  std::string id;
  Shell() {
    app.manage(std::make_shared<demo_movie::DemoMovie>());
    id = *app.state<demo_movie::DemoMovie>().ids.insert(demo().path);
  }
  run::Reply inspect() {
    std::promise<run::Reply> answered;
    run::Invocation call;
    call.cmd = "demo_movie_inspect";
    call.args = {{"demoId", id}};
    call.resolve = [&](run::Reply r) { answered.set_value(std::move(r)); };
    run::invoke_handler(app, call);
    return answered.get_future().get();
  }
};

void BM_InspectCommand(benchmark::State& state) {
  Shell shell;
  Clock clock;
  for (auto _ : state) {
    run::Reply reply;
    clock.time([&] { reply = shell.inspect(); });
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      return;
    }
  }
  clock.report(state);
}

// The parser alone; answers its error text, empty on success.
std::string parse_alone(const std::string& path) {
  auto source = demo_parser::stream::FileSource::open(path);
  auto parser = demo_parser::Parser::from_reader(std::move(*source));
  if (!parser) return parser.error().text();
  (*parser)->add_observer(std::make_shared<Idle>());
  if (auto r = (*parser)->run_to_end(); !r) return r.error().text();
  return {};
}

void BM_ParserAlone(benchmark::State& state) {
  const std::string path = demo().path;  // written before the clock runs
  Clock clock;
  for (auto _ : state) {
    std::string failed;
    clock.time([&] { failed = parse_alone(path); });
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      return;
    }
  }
  clock.report(state);
}

// Both in turn, so that a busy machine weighs on them alike: the command path's CPU time over the parser's.
void BM_CommandOverParser(benchmark::State& state) {
  Shell shell;
  Clock alone, command;
  bool alone_first = true;  // the order flips each time, so neither run always finds the file colder
  for (auto _ : state) {
    std::string failed;
    run::Reply reply;
    if (alone_first) alone.time([&] { failed = parse_alone(demo().path); });
    command.time([&] { reply = shell.inspect(); });
    if (!alone_first) alone.time([&] { failed = parse_alone(demo().path); });
    alone_first = !alone_first;
    if (!failed.empty() || !reply) {
      state.SkipWithError("a run failed");
      return;
    }
  }
  state.counters["ratio_cpu"] = command.cpu / alone.cpu;
  state.counters["ratio_wall"] = command.wall / alone.wall;
  state.counters["alone_cpu_ms"] = 1000 * alone.cpu / static_cast<double>(state.iterations());
  state.counters["command_cpu_ms"] = 1000 * command.cpu / static_cast<double>(state.iterations());
}

double status_mb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::string(key).size(), nullptr) / 1024.0;
  }
  return 0;
}

// The peak resident memory of one inspect, the peak counter reset just before it.
void BM_InspectMemory(benchmark::State& state) {
  Shell shell;
  double peak = 0;
  double before = 0;
  for (auto _ : state) {
    std::ofstream("/proc/self/clear_refs") << "5";
    before = status_mb("VmRSS:");
    auto reply = shell.inspect();
    peak = status_mb("VmHWM:");
    if (!reply) {
      state.SkipWithError(reply.error().c_str());
      return;
    }
  }
  state.counters["RSS_before_MB"] = before;
  state.counters["HWM_MB"] = peak;
  state.counters["growth_MB"] = peak - before;
  state.counters["MB"] = static_cast<double>(demo().bytes) / 1e6;
}

BENCHMARK(BM_ParserAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_InspectCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_CommandOverParser)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_InspectMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
