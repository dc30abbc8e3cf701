#pragma once
// FACEIT match demos in the Downloads folder ("1-<uuid>-<n>-<n>.dem", ".dem.zst", ".dem.gz"): listing them with
// the map read from each demo's header, and making one readable, unpacked into the application's "demos" folder.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace demo_movie::faceit {

enum class Packing { Plain, Zstd, Gzip };

// File times to the nanosecond, since the Unix epoch.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Found {
  std::string key;
  std::filesystem::path path;
  Time modified;
  std::uint64_t size = 0;
  Packing packing = Packing::Plain;
};

struct FaceitDemo {
  std::string key;
  std::uint64_t time = 0;  // whole seconds; 0 before the epoch
  std::uint64_t size_bytes = 0;
  std::optional<std::string> map;
  bool packed = false;

  nlohmann::ordered_json to_json() const;
};

// The listing state. `paths` holds the demos of the latest listing only; `headers` caches the map read from a file
// while its size and time stay the same. Opens of one key are serialised: the second caller waits and then finds
// the finished file instead of unpacking into the same part file.
class Listed {
 public:
  std::vector<FaceitDemo> list(const std::optional<std::filesystem::path>& downloads, Time now);
  std::optional<std::pair<std::filesystem::path, Packing>> path(std::string_view key) const;
  // Held for a whole open of that key.
  std::shared_ptr<std::mutex> key_lock(const std::string& key);

  // How many headers were read from files (not from the cache) so far.
  std::uint64_t header_reads() const { return header_reads_.load(); }

 private:
  struct Header {
    std::uint64_t size = 0;
    Time modified;
    std::optional<std::string> map;
  };
  mutable std::mutex paths_mu_;
  std::map<std::string, std::pair<std::filesystem::path, Packing>> paths_;
  std::mutex headers_mu_;
  std::map<std::filesystem::path, Header> headers_;
  std::mutex keys_mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> keys_;
  std::atomic<std::uint64_t> header_reads_{0};
};

bool looks_like_key(std::string_view text);
// The candidates of a Downloads folder: one per key, newest first, at most 20.
std::vector<Found> scan(const std::optional<std::filesystem::path>& downloads, Time now);
// Whether the regular file at `path` begins with the demo signature. A pipe or device is never waited on; with
// `own` (a file of our demos folder) a link at the name is not followed either.
bool has_magic(const std::filesystem::path& path, bool own = false);
// Opens a downloaded file for reading, following a link there as the listing does, but only when it is a regular
// file: a pipe or device put at the name since the listing is refused rather than waited on. -1 on failure.
int open_download(const std::filesystem::path& path);
std::optional<std::string> map_from_header(std::string_view bytes);
// At most the first 64 KiB of the demo inside `path`; none on any read or decoding error.
std::optional<std::string> read_header(const std::filesystem::path& path, Packing packing);

// Where unpacked bytes go. `write` answers 0 or the error number; so does `finish` (everything on disk).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual int write(const char* data, std::size_t size) = 0;
  virtual int finish() = 0;
};

struct OpenOptions {
  std::uint64_t max_output = std::uint64_t{2} << 30;  // 2 GiB of demo at most; exactly that passes
  // Wraps the part file's descriptor (owned by the caller); tests put a failing writer in between.
  std::function<std::unique_ptr<Writer>(int fd)> make_writer;
};

using ProgressFn = std::function<void(double)>;

// A readable demo for a listed file: a plain demo in place, a packed one unpacked to "faceit-<key>.dem" in
// `demos_dir` (reused when already there). Errors: "demoNotFound", "demoUnreadable", "diskFull".
base::Result<std::filesystem::path> open(const std::filesystem::path& path, Packing packing, const std::string& key,
                                         const std::filesystem::path& demos_dir, const ProgressFn& progress,
                                         const OpenOptions& options = {});

// "diskFull" for the out-of-space error, else "demoUnreadable".
std::string write_error(int err);

}  // namespace demo_movie::faceit
