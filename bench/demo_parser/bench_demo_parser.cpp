// Stream-level throughput of the demo parser over a large generated demo, with entity parsing off, against the
// floor: reading the same file and snappy-decompressing its command payloads, nothing else.
//
// The demo is written to a temporary file once per process (DEMO_PARSER_BENCH_MB, default 300 MB): 64 ticks per
// second, one compressed packet command per tick carrying a network tick message, packet entities (not decoded
// here), user messages, game events every 16 ticks and a string-table update every 64 ticks.
#include <benchmark/benchmark.h>
#include <snappy.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "demo_parser/parser/parser.hpp"
#include "support/demo_writer/demo_writer.hpp"

namespace {

using namespace demo_writer;

// Removed at exit; a plain buffer, so that it is still there when the exit handler runs.
char g_demo_path[256];

// Totals counted while the file is written. set_counters turns them into rates, and BM_ParseStream
// checks its event count against game_events.
struct BenchDemo {
  std::string path;
  uint64_t bytes = 0;
  uint64_t commands = 0;
  uint64_t packets = 0;
  uint64_t messages = 0;
  uint64_t game_events = 0;
};

std::string entity_blob(std::mt19937& rng, size_t n) {
  // Half noise, half runs: compresses roughly like real entity data.
  std::string s(n, '\0');
  // Alternating 16-byte runs: odd runs are random bytes, and even runs are bytes that step up once
  // every 64 positions.
  for (size_t i = 0; i < n; ++i) s[i] = (i / 16) % 2 ? static_cast<char>(rng()) : static_cast<char>(i / 64);
  return s;
}

const BenchDemo& demo() {
  static const BenchDemo d = [] {
    BenchDemo out;
    const char* mb_env = std::getenv("DEMO_PARSER_BENCH_MB");
    // The size in MiB. The tick loop below writes until the file reaches it.
    const uint64_t target = (mb_env ? std::strtoull(mb_env, nullptr, 10) : 300) << 20;
    std::mt19937 rng(1234);

    // A few packet shapes, compressed once and repeated with their ticks.
    std::vector<std::string> payloads;  // compressed CDemoPacket payloads
    std::vector<uint64_t> messages_in, events_in;
    // 64 shapes are built, and shape s carries the network tick value s.
    for (int shape = 0; shape < 64; ++shape) {
      PacketWriter p;
      uint64_t m = 0, e = 0;
      // Each packet has one message of kind 4, one of kind 55 with a blob of 600 to 2999 bytes,
      // and four of kinds 301, 308, 315 and 322 with 24 to 87 bytes each. m counts every one.
      p.message(4, ProtoWriter().int32(1, shape).int32(4, 1200).str());
      ++m;
      const size_t ents = 600 + rng() % 2400;
      p.message(55, ProtoWriter().int32(1, 2048).int32(2, 20).boolean(3, true).bytes(7, entity_blob(rng, ents)).str());
      ++m;
      for (int u = 0; u < 4; ++u, ++m) p.message(301 + u * 7, entity_blob(rng, 24 + rng() % 64));
      // Every 16th shape (0, 16, 32, 48) adds three player_hurt events, so a full cycle of 64
      // ticks carries 12 events, each with a dmg of 0.5.
      if (shape % 16 == 0) {
        for (int k = 0; k < 3; ++k, ++m, ++e)
          p.message(207, msg::game_event(24, {{3, "", 0, 3}, {3, "", 0, 7}, {1, "weapon_ak47"}, {3, "", 0, 27},
                                              {3, "", 0, 9}, {5, "", 0, 1}, {6, "", 0, 0, true}, {2, "", 0.5f}}));
      }
      // Only shape 0 updates the string table, which gives one update every 64 ticks.
      if (shape % 64 == 0) {
        p.message(45, msg::update_string_table(0, 1, entries({{1, {}, {}, std::string(140, 'u')}})));
        ++m;
      }
      // The packet data goes in field 3 of the outer message, and that whole message is
      // snappy-compressed once. Each tick reuses one of these blocks.
      const std::string payload = ProtoWriter().bytes(3, p.data()).str();
      std::string block;
      snappy::Compress(payload.data(), payload.size(), &block);
      payloads.push_back(block);
      messages_in.push_back(m);
      events_in.push_back(e);
    }

    DemoWriter w;
    w.command(1, 0, ProtoWriter().bytes(1, "PBDEMS2").bytes(5, "de_bench").str());
    PacketWriter signon;
    signon.message(40, msg::server_info(1024));
    signon.message(44, msg::create_string_table("userinfo", 1, entries({{1, "0", {}, std::string(140, 'u')}})));
    // Event 24 is declared with the same eight keys that the shape events fill. dmg is among them,
    // and Kills reads it.
    signon.message(205, msg::game_event_list({{24, {"player_hurt",
                                                    {{3, "userid"}, {3, "attacker"}, {1, "weapon"}, {3, "health"},
                                                     {3, "armor"}, {5, "hitgroup"}, {6, "headshot"}, {2, "dmg"}}}}}));
    w.packet(0, signon, 8);
    w.command(3, 0, "");
    // The start values before the first tick, counting the one sign-on packet and its three
    // messages.
    out.commands = 4;
    out.packets = 1;
    out.messages = 3;

    const std::string path = "/tmp/demo_parser_bench_" + std::to_string(getpid()) + ".dem";
    std::ofstream file(path, std::ios::binary);
    // Only the first size() bytes of finish() go to the file. The ticks are appended after them by
    // hand.
    std::string head = w.finish().substr(0, w.size());
    file << head;
    uint64_t written = head.size();
    // Ticks start at 1 and stop once the target is reached, so the file overshoots by less than
    // one tick's frame and payload.
    for (int32_t tick = 1; written < target; ++tick) {
      // Tick t uses shape t mod 64, so shape 0 first appears at tick 64.
      const size_t s = static_cast<size_t>(tick) % payloads.size();
      ProtoWriter frame;
      // The frame is command 7 with the 0x40 bit, which the floor benchmark reads as compressed,
      // then the tick and the payload size, all as varints.
      frame.raw_varint(7 | 0x40).raw_varint(static_cast<uint32_t>(tick)).raw_varint(payloads[s].size());
      file << frame.str() << payloads[s];
      written += frame.size() + payloads[s].size();
      ++out.commands;
      ++out.packets;
      out.messages += messages_in[s];
      out.game_events += events_in[s];
    }
    // File info at the end, and the header pointing at it.
    ProtoWriter info_cmd;
    const std::string info = ProtoWriter().int32(2, 1).str();
    // The file info command goes last without the 0x40 bit. It is counted as a command but adds no
    // messages.
    info_cmd.raw_varint(2).raw_varint(1).raw_varint(info.size()).raw(info);
    file << info_cmd.str();
    ++out.commands;
    // Bytes 8 to 11 get the little-endian offset of the file info command, which is the number of
    // bytes written before it.
    file.seekp(8);
    // Clamped for files past 4 GiB, where the offset does not fit in 32 bits.
    const uint32_t offset = static_cast<uint32_t>(std::min<uint64_t>(written, UINT32_MAX));
    char le[4] = {static_cast<char>(offset), static_cast<char>(offset >> 8), static_cast<char>(offset >> 16),
                  static_cast<char>(offset >> 24)};
    file.write(le, 4);
    file.close();
    out.path = path;
    // written does not yet include the file info command.
    out.bytes = written + info_cmd.size();
    // The path is copied into the global buffer before the exit handler is registered, because the
    // handler reads only that buffer.
    std::snprintf(g_demo_path, sizeof g_demo_path, "%s", path.c_str());
    std::atexit([] { std::remove(g_demo_path); });
    return out;
  }();
  return d;
}

// Asks for game events, ticks, string tables and stop, without entity parsing. It sums dmg and
// counts every game event it is given.
class Kills : public demo_parser::Observer {
 public:
  demo_parser::Interests interests() override {
    using demo_parser::Interest;
    return Interest::BASE_GAME_EVENTS | Interest::TICK_START | Interest::TICK_END | Interest::APPLY_STRING_TABLES |
           Interest::STRING_TABLE_EVENTS | Interest::STOP;
  }
  demo_parser::ObserverResult on_game_event(const demo_parser::Context&,
                                            const demo_parser::event::GameEvent& e) override {
    auto v = e.get_value("dmg");
    if (v) {
      auto f = (*v)->to_f32();
      // An event without a dmg value, or whose value does not convert, is still counted but adds
      // no damage.
      if (f) damage += *f;
    }
    ++events;
    return {};
  }
  double damage = 0;
  uint64_t events = 0;
};

void set_counters(benchmark::State& state, const BenchDemo& d) {
  const double n = static_cast<double>(state.iterations());
  // The totals of one pass times the iteration count, shown as rates over the measured time.
  state.counters["MB/s"] = benchmark::Counter(n * d.bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["commands/s"] = benchmark::Counter(n * d.commands, benchmark::Counter::kIsRate);
  state.counters["packets/s"] = benchmark::Counter(n * d.packets, benchmark::Counter::kIsRate);
  state.counters["messages/s"] = benchmark::Counter(n * d.messages, benchmark::Counter::kIsRate);
  state.counters["events/s"] = benchmark::Counter(n * d.game_events, benchmark::Counter::kIsRate);
}

void BM_ParseStream(benchmark::State& state) {
  const BenchDemo& d = demo();
  for (auto _ : state) {
    auto source = demo_parser::stream::FileSource::open(d.path);
    auto parser = demo_parser::Parser::from_reader(std::move(*source));
    if (!parser) {
      state.SkipWithError(parser.error().text().c_str());
      return;
    }
    // A fresh file source and parser are made each iteration, so opening the file is part of the
    // timed cost.
    auto kills = (*parser)->add_observer(std::make_shared<Kills>());
    auto r = (*parser)->run_to_end();
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    // Every generated event is one player_hurt, so the count must equal game_events. A mismatch
    // marks the run as failed, and the loop goes on.
    if (kills->events != d.game_events) state.SkipWithError("wrong event count");
    benchmark::DoNotOptimize(kills->damage);
  }
  set_counters(state, d);
}

// The floor: the same bytes read in 64 KiB blocks, the command framing walked and every payload decompressed.
void BM_ReadAndDecompressFloor(benchmark::State& state) {
  const BenchDemo& d = demo();
  // Room for the file plus one 64 KiB block, so the last fread never runs past the end of the
  // vector.
  std::vector<char> file(d.bytes + 65536);
  std::vector<char> out(1 << 20);
  for (auto _ : state) {
    std::FILE* f = std::fopen(d.path.c_str(), "rb");
    size_t filled = 0, n;
    while ((n = std::fread(file.data() + filled, 1, 65536, f)) > 0) filled += n;
    std::fclose(f);
    const size_t end = filled;
    // Commands begin at byte 16, after the file header.
    size_t pos = 16;
    // Reads a varint of at most five bytes and never reads past end. A varint cut off at the end
    // gives the bits read so far.
    auto varint = [&] {
      uint64_t v = 0;
      for (int k = 0; k < 5 && pos < end; ++k) {
        const uint8_t b = static_cast<uint8_t>(file[pos++]);
        v |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
        if (!(b & 0x80)) break;
      }
      return v;
    };
    uint64_t total = 0;
    while (pos < end) {
      // Each command is three varints: the kind word, the tick (skipped) and the payload size.
      const uint64_t word = varint();
      varint();
      const uint64_t size = varint();
      // A payload that would run past the end stops the walk.
      if (pos + size > end) break;
      // Only payloads with the 0x40 bit are decompressed. Others, such as the file info, are
      // skipped.
      if (word & 0x40) {
        size_t length = 0;
        snappy::GetUncompressedLength(file.data() + pos, size, &length);
        // The output buffer starts at 1 MiB and only grows.
        if (length > out.size()) out.resize(length);
        snappy::RawUncompress(file.data() + pos, size, out.data());
        total += length;
      }
      pos += size;
    }
    benchmark::DoNotOptimize(total);
  }
  set_counters(state, d);
}

BENCHMARK(BM_ParseStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_ReadAndDecompressFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
