// A 500 MiB clip sent in 8 MiB parts (three at a time) to the loopback TLS server, against `curl -T` of the same
// file to the same server. Each side runs as its own process, so wall time and CPU (user + system, from wait4) cover
// the whole client: TLS, file reads and start-up. The server runs in this process and hashes every body.
//
//   upload_bench [--mib N] [--runs N]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "support/tls_server.hpp"
#include "upload/upload.hpp"

// Declared so that each spawned client inherits this process's environment, including the PATH
// that posix_spawnp searches for curl.
extern char** environ;

namespace {

// One client process's result: wall and CPU in seconds, and its exit code, or -1 when it could not
// be spawned or did not exit normally.
struct Run {
  double wall = 0;
  double cpu = 0;
  int status = -1;
};

// Spawns argv[0], searched in PATH, and blocks until it ends. The timer starts before the spawn,
// so wall time includes process start-up. A failed spawn returns status -1, which main treats as a
// failed run.
Run run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers. The strings stay owned by the caller's vector for
  // the whole call.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument list must end with a null pointer.
  args.push_back(nullptr);
  Run r;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return r;
  int status = 0;
  rusage ru{};
  // wait4 fills the rusage for this one child only, so the parent's own CPU time is not counted.
  wait4(pid, &status, 0, &ru);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // User plus system time, with seconds and microseconds summed separately. For example, 1 s +
  // 250000 µs user and 0 s + 500000 µs system gives 1.75.
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Child mode: one send of the file in `part_mib` parts.
int send_child(const std::string& videos, const std::string& file, const std::string& base, const std::string& ca,
               std::uint64_t part_bytes) {
  // Reads the whole CA file into one string. An unreadable file gives an empty PEM.
  std::ifstream in(ca);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  shell::Folders folders;
  folders.videos = videos;
  shell::App app(folders);
  upload::Transfers transfers;
  transfers.set_send_settings({upload::Timing{}, pem});
  // The transfer name opened here is the one send_file is given below.
  transfers.open("bench");
  auto size = std::filesystem::file_size(file);
  std::vector<upload::PartTarget> parts;
  // Parts are numbered from 1 and cover the file back to back. For 500 MiB in 8 MiB parts, there
  // are 63 parts: 62 full ones and a last part of 4 MiB at offset 496 MiB. An empty file gives no
  // parts.
  for (std::uint64_t off = 0, n = 1; off < size; off += part_bytes, ++n) {
    parts.push_back({static_cast<std::uint32_t>(n), off, std::min(part_bytes, size - off),
                     base + "/part" + std::to_string(n) + "?X-Amz-Signature=s", {}});
  }
  auto r = upload::send_file(app, transfers, "bench", file, parts, true);
  if (!r) {
    std::fprintf(stderr, "send failed: %s\n", r.error().c_str());
    return 1;
  }
  return 0;
}

// Takes a copy so the caller's order is kept. For an even count it picks the upper middle value.
// The vector must hold at least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode needs exactly seven arguments. main builds this list itself when it re-runs its own
  // binary as the client.
  if (argc == 7 && std::strcmp(argv[1], "--child") == 0) {
    return send_child(argv[2], argv[3], argv[4], argv[5], std::stoull(argv[6]));
  }
  std::uint64_t mib = 500;
  int runs = 3;
  // Flags are read in flag/value pairs. Unknown flags are skipped, and a last flag without a value
  // is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::stoi(argv[i + 1]);
  }

  testing_support::TempDir dir;
  auto videos = dir.path() / "Videos";
  auto clips = videos / "Velmorak";
  std::filesystem::create_directories(clips);
  auto file = clips / "bench.mp4";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // Each block is 131072 words of 8 bytes, exactly 1 MiB, so the file is `mib` MiB long. The
    // fixed seed makes the content the same on every invocation.
    for (std::uint64_t i = 0; i < mib; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  support::TlsServer server;
  // Every request, whether a part or curl's single body, gets the same reply with an ETag header.
  server.script([](const support::HttpRequest&) {
    support::HttpReply r;
    r.headers = {{"ETag", "\"e\""}};
    return r;
  });
  // Both clients verify the loopback server against this CA file.
  auto ca = server.write_ca(dir.path() / "ca.pem");

  // The benchmark re-runs its own binary in child mode, so that client is measured as a separate
  // process too.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> ours = {self, "--child", videos.string(), file.string(), server.url("/o"), ca.string(),
                                   std::to_string(8ull << 20)};
  // -s hides progress, -S still prints errors, -o discards the reply, and -T uploads the file as
  // the request body.
  std::vector<std::string> curl = {"curl", "-s", "-S", "-o", "/dev/null", "--cacert", ca.string(), "-T",
                                   file.string(), server.url("/curl")};
  std::vector<double> ow, oc, cw, cc;
  for (int i = 0; i < runs; ++i) {
    auto a = run(ours);
    auto b = run(curl);
    // A single failed client in any run aborts the whole benchmark.
    if (a.status != 0 || b.status != 0) {
      std::fprintf(stderr, "a run failed (ours %d, curl %d)\n", a.status, b.status);
      return 1;
    }
    ow.push_back(a.wall);
    oc.push_back(a.cpu);
    cw.push_back(b.wall);
    cc.push_back(b.cpu);
    std::printf("run %d: ours %.3f s wall %.3f s cpu | curl -T %.3f s wall %.3f s cpu\n", i + 1, a.wall, a.cpu,
                b.wall, b.cpu);
  }
  // Every byte arrived: one body per part for us, one for curl, each hashed by the server.
  std::uint64_t received = 0;
  // Sums all runs of both clients, counting only complete bodies. For 3 runs of 500 MiB, it should
  // reach 3 × 2 × 500 MiB = 3145728000 bytes.
  for (auto& r : server.requests()) received += r.body_complete ? r.body_bytes : 0;
  double mb = static_cast<double>(mib);
  // Throughput is size divided by median wall time. A ratio below 1 means our client finished
  // faster than curl.
  std::printf("%llu MiB, 8 MiB parts, median of %d: ours %.3f s wall (%.0f MiB/s) %.3f s cpu; curl -T %.3f s wall "
              "(%.0f MiB/s) %.3f s cpu; wall ratio ours/curl %.3f; bytes received %llu\n",
              static_cast<unsigned long long>(mib), runs, median(ow), mb / median(ow), median(oc), median(cw),
              mb / median(cw), median(cc), median(ow) / median(cw), static_cast<unsigned long long>(received));
  return 0;
}
