#pragma once
// Studio proxies: lower-resolution H.264 copies of large or fast source videos, made one at a time by a single
// worker thread running the encoder program, and kept in a cache folder trimmed to a fixed size.
//
// Locks: `Proxies::mu` guards `Proxies::inner`; a job's `ChildSlot::mu` guards its encoder process. The two are
// never held together: the proxy lock is released before a slot is locked. Neither is held while calling
// another module, except `trim`'s removal of a part file, done under the proxy lock so no job can start meanwhile.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"
#include "shell/app.hpp"

namespace studio_proxy {

enum class ProxyState { Original, Queued, Paused, Preparing, Ready, Failed, Cancelled };
std::string_view word(ProxyState state);

// What the interface is told about one source; "path" is the source's key (the path text it passed).
struct ProxyStatus {
  std::string path;
  ProxyState state = ProxyState::Original;
  double progress = 0.0;
  std::optional<std::string> proxy_path;

  bool operator==(const ProxyStatus&) const = default;
};
nlohmann::ordered_json to_json(const ProxyStatus& status);

// What the encoder program reports about a source.
struct Probe {
  std::optional<double> duration;
  std::optional<double> fps;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Job {
  Probe probe;
  std::string key;
  std::filesystem::path source;  // canonical
  std::filesystem::path target;  // the proxy file
};

// The running encoder of one job, so a cancel can kill it.
struct ChildSlot {
  std::mutex mu;
  std::optional<base::Child> child;
};

struct Inner {
  std::deque<Job> queue;
  std::optional<std::pair<std::string, std::shared_ptr<ChildSlot>>> current;
  std::map<std::string, ProxyStatus> statuses;
  std::set<std::string> cancelled;
  std::set<std::filesystem::path> keep;
  bool worker_started = false;
};

// The proxy state (registered at start-up).
struct Proxies {
  std::mutex mu;  // guards `inner`
  std::condition_variable cv;
  Inner inner;
  // Fixed before the first job; replaceable so tests run fast.
  std::chrono::milliseconds progress_every{250};
  std::uint64_t cache_bound = 5ull << 30;
};

// --- files ---

// "studio-proxies" in the local data folder, created on demand.
base::Result<std::filesystem::path> proxy_dir(shell::App& app);
// The cache key text of a source: "<path>|<size>|<mtime seconds>|720p60".
std::string cache_key(const std::filesystem::path& source, std::uint64_t size, std::uint64_t mtime_secs);
// 64-bit FNV-1a.
std::uint64_t fnv1a(std::string_view bytes);
// The proxy file of a canonical source: 16 hex digits of the key's hash, ".mp4", in the proxy folder.
base::Result<std::filesystem::path> target_for(shell::App& app, const std::filesystem::path& source);
// The job's part file: the target with extension "part".
std::filesystem::path part_for(const std::filesystem::path& target);
// Marks a proxy as just used (its modification time). Silent.
void touch(const std::filesystem::path& path);

// --- state ---

// Stores the status under its path and emits "studio://proxy".
void publish(shell::App& app, const ProxyStatus& status);
// Queues a job unless one of that key is queued or running; starts the worker on first use.
void enqueue(shell::App& app, Job job);
// The start-up hook: allows the proxy folder to the interface and trims the cache once on a thread of its own.
void start(shell::App& app);

// --- commands ---

base::Result<ProxyStatus> prepare(shell::App& app, const std::string& key);
void keep(shell::App& app, const std::vector<std::string>& paths);
std::vector<ProxyStatus> status(Proxies& proxies, const std::vector<std::string>& paths);
void cancel(shell::App& app, const std::string& key);

// --- worker, encoder runs, probe, trim ---

struct RunError {
  enum class Kind { Interrupted, Paused, Failed };
  Kind kind = Kind::Failed;
  std::string text;
};
// One run's outcome: success, or why it gave no proxy.
using RunOutcome = stdx::expected<void, RunError>;

// The worker loop; never returns.
void work(shell::App& app);
// The encoder's whole argument list for one proxy run.
std::vector<std::string> run_args(const Job& job, const std::string& encoder, const std::filesystem::path& output);
// One encoder run with progress.
RunOutcome run(shell::App& app, const Job& job, const std::filesystem::path& ffmpeg, const std::string& encoder,
               const std::filesystem::path& output, const std::shared_ptr<ChildSlot>& slot);
// Asks the encoder program about a source; none when it is not a readable video.
std::optional<Probe> probe(const std::filesystem::path& source);
// The parsing step of probe, on the program's error output.
std::optional<Probe> parse_probe(std::string_view stderr_text);

struct Cached {
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t mtime_secs = 0;
};
// The proxies to delete, oldest first, so the rest fits `bound` (kept ones are spared).
std::vector<std::filesystem::path> eviction_plan(std::vector<Cached> cached, const std::set<std::filesystem::path>& keep,
                                                 std::uint64_t bound);
// Trims the proxy folder: stale part files when no job runs, then the least recently used proxies over the bound.
void evict(shell::App& app);

}  // namespace studio_proxy
