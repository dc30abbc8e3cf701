// Unpacking a 300 MB FACEIT demo: our unpacking (fsync included, and without it) against `zstd -d` and `gzip -d`
// of the same file, median of five runs each. Needs the zstd and gzip programs. Usage:
//   bench_demo_movie_unpack [work folder] [megabytes]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "demo_movie/faceit.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using demo_movie::faceit::Packing;

// Demo-like bytes: words with a few random bits in fixed places, so they pack about as well as a real demo (2 to 3
// times smaller).
void write_demo(const fs::path& path, std::size_t bytes) {
  // Writes exactly bytes bytes: the 8-byte magic, then 1 MiB blocks with the last one cut short.
  // For 300 MiB the loop writes 300 blocks, and the last one is 8 bytes short of 1 MiB.
  std::ofstream out(path, std::ios::binary);
  out.write("PBDEMS2\0", 8);
  std::mt19937_64 rng(42);
  std::string block(1 << 20, '\0');
  for (std::size_t written = 8; written < bytes; written += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      const std::uint64_t v = rng();
      // Even words keep 12 random bits of their 64 and odd words keep 24. All other bits are zero.
      const std::uint64_t masked = v & ((i / 8) % 2 == 0 ? 0x0000000F000000FFull : 0x00FF00000F0F00FFull);
      std::memcpy(block.data() + i, &masked, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), bytes - written)));
  }
}

// Times the whole process run, start-up included. A failure to run or a nonzero exit code ends the
// program with status 1.
double run_command(const std::string& program, const std::vector<std::string>& args) {
  base::Command c(program, args);
  const auto start = Clock::now();
  auto r = base::run(c);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r || r->code != 0) {
    std::fprintf(stderr, "%s failed\n", program.c_str());
    std::exit(1);
  }
  return s;
}

// The writer for the run without fsync. It writes straight to the descriptor, and its finish does
// nothing.
class NoSyncWriter : public demo_movie::faceit::Writer {
 public:
  explicit NoSyncWriter(int fd) : fd_(fd) {}
  int write(const char* data, std::size_t size) override {
    // ::write may take fewer bytes than asked, so the loop runs until all are written. A failed
    // write returns errno, and 0 means success.
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) return errno;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return 0;
  }
  int finish() override { return 0; }

 private:
  int fd_;
};

double run_ours(const fs::path& packed, Packing packing, const fs::path& demos, bool sync) {
  // The output folder is removed first, so every run unpacks into an empty folder.
  fs::remove_all(demos);
  demo_movie::faceit::OpenOptions options;
  // Only without sync is the default writer replaced. The timing covers only the open call.
  if (!sync) options.make_writer = [](int fd) { return std::make_unique<NoSyncWriter>(fd); };
  const auto start = Clock::now();
  auto r = demo_movie::faceit::open(packed, packing, "bench", demos, nullptr, options);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "unpack failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  return s;
}

// Takes a copy, so the caller's order is kept. With five values it returns the third smallest;
// with an even count it returns the upper of the two middle ones.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // The defaults are a folder under the system temp directory and 300 MB.
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "velmorak-unpack-bench";
  const std::size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 300;
  fs::create_directories(work);
  const fs::path demo = work / "match.dem";
  write_demo(demo, megabytes << 20);
  // -k keeps match.dem, which the gzip step below still reads. -f overwrites a file left by an
  // earlier run.
  run_command("zstd", {"-q", "-f", "-3", "-k", demo.native(), "-o", (work / "match.dem.zst").native()});
  // gzip runs through sh for the output redirect, with both paths in single quotes for the shell.
  run_command("sh", {"-c", "gzip -6 -c '" + demo.native() + "' > '" + (work / "match.dem.gz").native() + "'"});
  std::printf("demo %zu MB, zstd %.1f MB, gzip %.1f MB\n", megabytes, fs::file_size(work / "match.dem.zst") / 1048576.0,
              fs::file_size(work / "match.dem.gz") / 1048576.0);

  const fs::path out = work / "tool-out.dem";
  struct Row {
    const char* name;
    Packing packing;
    fs::path packed;
    std::vector<std::string> tool;
  };
  // Each row pairs our unpacking of one packed file with the command-line tool that unpacks the
  // same file to tool-out.dem.
  const Row rows[] = {
      {"zstd", Packing::Zstd, work / "match.dem.zst",
       {"zstd", "-q", "-d", "-f", (work / "match.dem.zst").native(), "-o", out.native()}},
      {"gzip", Packing::Gzip, work / "match.dem.gz",
       {"sh", "-c", "gzip -d -c '" + (work / "match.dem.gz").native() + "' > '" + out.native() + "'"}},
  };
  for (const auto& row : rows) {
    std::vector<double> ours, ours_nosync, tool;
    // Within each of the five rounds the tool, ours with fsync and ours without take turns, so
    // load at any moment weighs on all three alike.
    for (int i = 0; i < 5; ++i) {
      tool.push_back(run_command(row.tool[0], {row.tool.begin() + 1, row.tool.end()}));
      ours.push_back(run_ours(row.packed, row.packing, work / "demos", true));
      ours_nosync.push_back(run_ours(row.packed, row.packing, work / "demos", false));
    }
    const double t = median(tool), o = median(ours), n = median(ours_nosync);
    // A ratio above 1 means ours took longer than the tool.
    std::printf("%s: tool %.3f s, ours %.3f s (%.2fx), ours without fsync %.3f s (%.2fx)\n", row.name, t, o, o / t, n,
                n / t);
  }
  // Removes the demo, both packed files, the tool output and the unpacked demos.
  fs::remove_all(work);
  return 0;
}
