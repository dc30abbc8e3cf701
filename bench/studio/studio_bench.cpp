// What the studio's commands cost against the plain tools doing the same work:
// stdio   an export streamed through the real binary over its stdio front end (base64 bodies, 4 MiB chunks), against
//         `dd` of the same bytes into the same folder in the same run; and one 64 MiB chunk in one request line
//         against the same bytes in sixteen 4 MiB lines.
// export  a 2 GB export written in 4 MB chunks through the command path (the dispatcher, in process), against `dd`
//         of the same amount in the same block size into the same folder; both with and without the final flush.
// proxy   a proxy of a 10 s 1080p60 source made by the worker (from `studio_proxy_prepare` to "ready"), against the
//         same encoder argument list run by hand.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string_view>
#include <vector>
#include <string>

#include "base/process.hpp"
#include "base/text.hpp"
#include "lib/dispatch.hpp"
#include "recorder/recorder.hpp"
#include "studio_export/studio_export.hpp"
#include "studio_proxy/studio_proxy.hpp"
#include "support/app_process.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// User + system seconds of the children reaped so far (the worker's encoder runs are children of this process).
double children_cpu() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

constexpr std::size_t kChunk = 4u << 20;

std::string random_chunk() {
  std::string s(kChunk, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    auto v = rng();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

run::Invocation invocation(std::string cmd, std::optional<run::RawRequest> raw = std::nullopt) {
  run::Invocation inv;
  inv.cmd = std::move(cmd);
  inv.raw = std::move(raw);
  return inv;
}

run::Reply call(shell::App& app, run::Invocation inv) {
  run::Reply out = base::fail("no answer");
  inv.resolve = [&](run::Reply r) { out = std::move(r); };
  run::invoke_handler(app, inv);
  return out;
}

// Seconds for the writes, and for the writes plus the flush (finish).
std::pair<double, double> export_in_process(shell::App& app, std::uint64_t total, const std::string& chunk) {
  auto opened = call(app, invocation("studio_export_open"));
  auto id = std::get<nlohmann::ordered_json>(*opened)["id"].get<std::uint32_t>();
  auto t0 = Clock::now();
  for (std::uint64_t at = 0; at < total; at += kChunk) {
    auto r = call(app, invocation("studio_export_write",
                                   run::RawRequest{chunk, {{"x-export-id", std::to_string(id)},
                                                           {"x-position", std::to_string(at)}}}));
    if (!r) {
      std::fprintf(stderr, "write failed: %s\n", r.error().c_str());
      std::exit(1);
    }
  }
  double writes = since(t0);
  // The flush the finish does, without the poster of random bytes.
  auto& ex = app.state<studio_export::StudioExports>();
  fs::path part;
  {
    std::lock_guard lock(ex.mu);
    auto& open = ex.open.at(id);
    ::fsync(open.fd);
    part = open.part;
  }
  double flushed = since(t0);
  studio_export::abort(ex, id);
  return {writes, flushed};
}

// The export's bytes, for dd to copy.
fs::path dd_source;

double dd(const fs::path& out, std::uint64_t total, bool flush) {
  base::Command c("dd", {"if=" + dd_source.native(), "of=" + out.native(), "bs=4M", "count=" + std::to_string(total / kChunk)});
  if (flush) c.args.push_back("conv=fsync");
  auto t0 = Clock::now();
  auto r = base::run(c);
  double s = since(t0);
  fs::remove(out);
  if (!r || !r->success()) {
    std::fprintf(stderr, "dd failed\n");
    std::exit(1);
  }
  return s;
}

void bench_export(std::uint64_t mib) {
  testing_support::TempHome home;
  shell::App app(home.folders());
  app.manage(std::make_shared<studio_export::StudioExports>());
  fs::create_directories(home.clips());
  const std::string chunk = random_chunk();
  const std::uint64_t total = mib << 20;
  const double gb = static_cast<double>(total) / 1e9;
  dd_source = home.root() / "export.bin";
  {
    std::ofstream src(dd_source, std::ios::binary);
    for (std::uint64_t at = 0; at < total; at += kChunk) src.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  // A first pass of each warms the page cache (the first 2 GB of fresh pages cost reclaiming on a shared machine);
  // then the two alternate who goes first.
  (void)export_in_process(app, total, chunk);
  (void)dd(home.clips() / "dd.bin", total, false);
  for (int round = 1; round <= 4; ++round) {
    double dd_plain = 0, dd_sync = 0;
    if (round % 2 == 0) {
      dd_plain = dd(home.clips() / "dd.bin", total, false);
      dd_sync = dd(home.clips() / "dd.bin", total, true);
    }
    auto [writes, flushed] = export_in_process(app, total, chunk);
    if (round % 2 == 1) {
      dd_plain = dd(home.clips() / "dd.bin", total, false);
      dd_sync = dd(home.clips() / "dd.bin", total, true);
    }
    std::printf("export %llu MiB round %d: command path %.2f s (%.0f MB/s), with flush %.2f s (%.0f MB/s) | "
                "dd %.2f s (%.0f MB/s), dd conv=fsync %.2f s (%.0f MB/s) | ratio %.2f, with flush %.2f\n",
                static_cast<unsigned long long>(mib), round, writes, gb * 1e3 / writes, flushed, gb * 1e3 / flushed,
                dd_plain, gb * 1e3 / dd_plain, dd_sync, gb * 1e3 / dd_sync, dd_plain / writes, dd_sync / flushed);
  }
}

// One studio_export_write request line, as the interface sends it, built into `line` (kept between requests, as a
// client that sends many would keep its buffer).
void write_request(std::string& line, int request, std::uint32_t export_id, std::uint64_t at, std::string_view body64) {
  line.clear();
  line += "{\"id\":" + std::to_string(request) + ",\"cmd\":\"studio_export_write\",\"headers\":{\"x-export-id\":\"" +
          std::to_string(export_id) + "\",\"x-position\":\"" + std::to_string(at) + "\"},\"body64\":\"";
  line += body64;
  line += "\"}";
}

// Seconds to write `total` bytes into the export, one request line of `body64` at a time, each answered before the
// next goes (the client's building of each line included).
double stdio_writes(testing_support::AppProcess& app, std::uint32_t export_id, std::uint64_t total,
                    std::uint64_t chunk_bytes, std::string_view body64) {
  static int next_request = 1000000;
  static std::string line;
  auto t0 = Clock::now();
  for (std::uint64_t at = 0; at < total; at += chunk_bytes) {
    const int request = next_request++;
    write_request(line, request, export_id, at, body64);
    app.send_line(line);
    auto r = app.wait_answer(request, std::chrono::seconds(300));
    if (!r.contains("ok")) {
      std::fprintf(stderr, "stdio write failed: %s\n", r.dump().c_str());
      std::exit(1);
    }
  }
  return since(t0);
}

void bench_stdio(std::uint64_t mib) {
  testing_support::TempHome home;
  fs::create_directories(home.clips());
  const std::string chunk = random_chunk();
  const std::uint64_t total = mib << 20;
  const double mb = static_cast<double>(total) / 1e6;
  dd_source = home.root() / "export.bin";
  {
    std::ofstream src(dd_source, std::ios::binary);
    for (std::uint64_t at = 0; at < total; at += kChunk) src.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const std::string body64 = base::base64_encode(chunk);
  std::string big;
  for (int i = 0; i < 16; ++i) big += chunk;
  const std::string big64 = base::base64_encode(big);
  big.clear();

  testing_support::AppProcess app({}, home.env());
  auto id = app.command("studio_export_open")["ok"]["id"].get<std::uint32_t>();
  // Warm both sides and the page cache once.
  (void)stdio_writes(app, id, total, kChunk, body64);
  (void)dd(home.clips() / "dd.bin", total, false);
  for (int round = 1; round <= 3; ++round) {
    double d = 0;
    if (round % 2 == 0) d = dd(home.clips() / "dd.bin", total, false);
    double s = stdio_writes(app, id, total, kChunk, body64);
    if (round % 2 == 1) d = dd(home.clips() / "dd.bin", total, false);
    std::printf("stdio export %llu MiB in 4 MiB chunks, round %d: %.2f s (%.0f MB/s) | dd bs=4M %.2f s (%.0f MB/s) | "
                "%.3f of dd's speed\n",
                static_cast<unsigned long long>(mib), round, s, mb / s, d, mb / d, d / s);
  }
  // The same 64 MiB as one line and as sixteen. The process's first long lines grow the buffers on both sides and
  // settle the system's memory; their times are shown apart.
  for (int k = 1; k <= 2; ++k)
    std::printf("64 MiB, the process's line %d of that length: %.3f s\n", k,
                stdio_writes(app, id, 64u << 20, 64u << 20, big64));
  for (int round = 1; round <= 3; ++round) {
    double one = 0, sixteen = 0;
    if (round % 2 == 0) sixteen = stdio_writes(app, id, 64u << 20, kChunk, body64);
    one = stdio_writes(app, id, 64u << 20, 64u << 20, big64);
    if (round % 2 == 1) sixteen = stdio_writes(app, id, 64u << 20, kChunk, body64);
    std::printf("64 MiB, round %d: one line %.3f s, sixteen 4 MiB lines %.3f s | one line takes %.2f times as long\n",
                round, one, sixteen, one / sixteen);
  }
  app.command("studio_export_abort", {{"id", id}});
  fs::remove(dd_source);
}

void bench_proxy() {
  testing_support::TempHome home;
  ::setenv("VELMORAK_FFMPEG", "ffmpeg", 1);
  auto* app = new shell::App(home.folders());  // the worker keeps it for the rest of the process
  auto proxies = std::make_shared<studio_proxy::Proxies>();
  app->manage(std::make_shared<recorder::Recorder>());
  app->manage(proxies);
  std::mutex mu;
  std::condition_variable cv;
  std::string last_state;
  std::optional<Clock::time_point> encoding;  // the first "preparing": the encoder has started
  double cpu_at_start = 0;
  app->set_event_sink([&](std::string_view name, const nlohmann::ordered_json& payload) {
    if (name != "studio://proxy") return;
    std::lock_guard lock(mu);
    last_state = payload["state"];
    if (last_state == "preparing" && !encoding) {
      encoding = Clock::now();
      cpu_at_start = children_cpu();
    }
    cv.notify_all();
  });
  fs::create_directories(home.clips());
  auto src = home.clips() / "source.mp4";
  base::Command make("ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=1920x1080:rate=60", "-f", "lavfi", "-i", "sine=frequency=300",
                                "-t", "10", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                                "-c:a", "aac", "-shortest", "-y", src.native()});
  if (auto r = base::run(make); !r || !r->success()) {
    std::fprintf(stderr, "could not make the source\n");
    std::exit(1);
  }
  for (int round = 1; round <= 4; ++round) {
    // A fresh modification time gives a fresh proxy name each round.
    fs::last_write_time(src, fs::file_time_type::clock::now() + std::chrono::seconds(round));
    {
      std::lock_guard lock(mu);
      last_state.clear();
      encoding.reset();
    }
    auto t0 = Clock::now();
    auto st = studio_proxy::prepare(*app, src.native());
    if (!st || st->state != studio_proxy::ProxyState::Queued) {
      std::fprintf(stderr, "prepare did not queue\n");
      std::exit(1);
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return last_state == "ready" || last_state == "failed"; });
    }
    double worker = since(t0);
    double encode = since(*encoding);
    // The encoder is reaped before "ready" is published.
    double worker_cpu = children_cpu() - cpu_at_start;
    auto probe = studio_proxy::probe(src);
    auto target = *studio_proxy::target_for(*app, src);
    studio_proxy::Job job{*probe, src.native(), src, target};
    auto by_hand_out = home.root() / "by_hand.mp4";
    base::Command hand("ffmpeg", studio_proxy::run_args(job, "libx264", by_hand_out));
    hand.capture_stdout = false;
    hand.capture_stderr = false;
    auto t1 = Clock::now();
    double cpu1 = children_cpu();
    auto r = base::run(hand);
    double by_hand = since(t1);
    double hand_cpu = children_cpu() - cpu1;
    if (!r || !r->success()) std::fprintf(stderr, "hand run failed\n");
    std::printf("proxy 10 s 1080p60 round %d (%s): prepare to ready %.2f s (probe and encoder check included), "
                "encoder start to ready %.2f s, encoder CPU %.2f s | by hand %.2f s, CPU %.2f s | ratio %.3f, "
                "encode only %.3f, CPU %.3f\n",
                round, last_state.c_str(), worker, encode, worker_cpu, by_hand, hand_cpu, worker / by_hand,
                encode / by_hand, worker_cpu / hand_cpu);
    fs::remove(target);
    fs::remove(by_hand_out);
  }
}

}  // namespace

// bench_studio [stdio [MiB] | export [MiB] | proxy]; without arguments all three with their default sizes.
int main(int argc, char** argv) {
  ::setenv("VELMORAK_BUILD_DIR", VELMORAK_BUILD_DIR_DEFAULT, 0);
  const std::string what = argc > 1 ? argv[1] : "all";
  auto size = [&](std::uint64_t fallback) { return argc > 2 ? std::strtoull(argv[2], nullptr, 10) : fallback; };
  if (what == "stdio" || what == "all") bench_stdio(size(256));
  if (what == "export" || what == "all") bench_export(size(2048));
  if (what == "proxy" || what == "all") bench_proxy();
  std::fflush(stdout);
  std::_Exit(0);
}
