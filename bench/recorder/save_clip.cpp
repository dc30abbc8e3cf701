// Time from a manual save to its answer, for a 30 s and a 120 s clip, against copying the same segment files into
// one file (what the disk allows for those bytes). The save joins by stream copy, then makes the poster and probes.
// Run: build-<you>/bench/recorder/bench_recorder_save [rounds]   (needs ffmpeg)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "lib/run.hpp"
#include "recorder/internal.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Access and modification time are both set to `t`, with nanoseconds since the epoch split into
// whole seconds and a remainder (2'500'000'000 ns gives {2, 500000000}).
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

// What `cat a b c > out` does: read and write in large blocks.
void cat_into(const std::vector<fs::path>& parts, const fs::path& out) {
  // Each part is read in blocks of 1 << 17 = 131072 bytes and written as read. A short write ends
  // that part's copy, and the loop goes on to the next part.
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<char> buf(1 << 17);
  for (const auto& p : parts) {
    int i = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t n; (n = ::read(i, buf.data(), buf.size())) > 0;) {
      if (::write(o, buf.data(), static_cast<std::size_t>(n)) != n) break;
    }
    ::close(i);
  }
  ::close(o);
}

// Sorting a copy leaves the caller's vector in order. An even count takes the upper middle value:
// with four values, index 2.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Clamping to at least one round keeps median() from indexing an empty vector.
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/velmorak-bench-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  // Every folder lies under the one temporary root, so the remove_all at the end takes them all.
  shell::Folders folders{root / "config", root / "local", root / "data", root / "Videos", root};
  static shell::App app(folders);
  lib::register_state(app);
  // The recorder state shared with save_clip; its fields are only changed while holding its mutex
  // `mu`.
  auto shared = app.state<recorder::Recorder>().inner;
  auto buffer = *recorder::local_dir(app, "buffer");
  auto clips = *recorder::clips_dir(app);

  // One 2-second 1080p60 segment at the capture's high-quality rate, copied as the whole ring.
  auto sample = root / "sample.ts";
  base::Command make;
  make.program = "ffmpeg";
  // 22000 kbit/s for 2 s is about 5.5 MB per segment, so a 120 s clip joins about 330 MB.
  make.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=60", "-t",
               "2", "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "22000k", "-maxrate", "22000k", "-bufsize",
               "44000k", "-g", "60", "-pix_fmt", "yuv420p", "-f", "mpegts", "-y", sample.native()};
  if (auto r = base::run(make); !r || !r->success()) {
    std::fprintf(stderr, "could not make the sample segment\n");
    return 1;
  }
  std::printf("segment: %.1f MB\n", static_cast<double>(fs::file_size(sample)) / 1e6);

  base::Command sleeper;
  sleeper.program = "sleep";
  sleeper.args = {"3600"};
  sleeper.capture_stdout = sleeper.capture_stderr = false;
  {
    std::lock_guard lock(shared->mu);
    // The recorder state holds a running child for the whole benchmark; it is reset before the
    // root is removed.
    shared->inner.child = std::move(*base::Child::spawn(sleeper));
  }

  for (std::uint64_t clip_seconds : {30u, 120u}) {
    // Segments are 2 s long, so 30 s needs 15 and 120 s needs 60.
    std::uint64_t count = clip_seconds / 2;
    {
      std::lock_guard lock(shared->mu);
      shared->inner.clip_seconds = clip_seconds;
    }
    std::vector<double> save, cat;
    for (int r = 0; r < rounds; ++r) {
      // Emptying both folders keeps earlier segments and clips out of this round.
      for (const auto& e : fs::directory_iterator(buffer)) fs::remove(e.path());
      for (const auto& e : fs::directory_iterator(clips)) fs::remove(e.path());
      auto now = std::chrono::system_clock::now();
      std::vector<fs::path> parts;
      // Count + 1 segments are written, and their times step back 2 s each: for 15, seg_0 is 32 s
      // old and seg_15 is 2 s old. Only seg_1 onward go into `parts`, so cat copies exactly the
      // clip's length.
      for (std::uint64_t i = 0; i < count + 1; ++i) {
        auto p = buffer / ("seg_" + std::to_string(i) + ".ts");
        fs::copy_file(sample, p);
        set_mtime(p, now - std::chrono::seconds(2 * (count + 1 - i)));
        if (i > 0) parts.push_back(p);
      }
      ::sync();
      // The segment being written closes 100 ms into the save, as a running capture's would.
      std::thread closer([&] {
        std::this_thread::sleep_for(100ms);
        auto p = buffer / "seg_next.ts";
        fs::copy_file(sample, p);
      });
      // Sync before timing keeps write-back of the copies out of both measurements.
      auto t0 = std::chrono::steady_clock::now();
      auto clip = recorder::save_clip(app, shared, std::nullopt);
      // The 0.1 s taken off is the closer's wait, so the figure counts from the segment's close.
      save.push_back(seconds_since(t0) - 0.1);
      closer.join();
      if (!clip) {
        std::fprintf(stderr, "save failed: %s\n", clip.error().c_str());
        return 1;
      }
      ::sync();
      auto t1 = std::chrono::steady_clock::now();
      cat_into(parts, root / "cat.ts");
      cat.push_back(seconds_since(t1));
      fs::remove(root / "cat.ts");
    }
    // Medians of the rounds; a save of 0.6 s against a cat of 0.2 s prints a ratio of 3.0.
    double s = median(save), c = median(cat);
    std::printf("%3llu s clip (%llu segments): save %.3f s after the segment closed, cat %.3f s, ratio %.1f\n",
                static_cast<unsigned long long>(clip_seconds), static_cast<unsigned long long>(count), s, c, s / c);
  }
  {
    std::lock_guard lock(shared->mu);
    shared->inner.child.reset();
  }
  fs::remove_all(root);
  return 0;
}
