#include "clip_library/clip_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <cerrno>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/curl.hpp"
#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/ours.hpp"
#include "base/text.hpp"
#include "clip_meta/clip_meta.hpp"
#include "platform/trash.hpp"
#include "recorder/recorder.hpp"
#include "upload/upload.hpp"

namespace clip_library {

namespace fs = std::filesystem;

namespace {

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes valid UTF-8 (the text came from JSON) into scalar values with their byte offsets.
struct Scalar {
  char32_t value;
  std::size_t begin, end;
};

std::vector<Scalar> scalars(std::string_view s) {
  std::vector<Scalar> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    char32_t v = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({v, i, i + len});
    i += len;
  }
  return out;
}

std::string trim_white(std::string_view s) {
  auto sc = scalars(s);
  std::size_t first = 0, last = sc.size();
  while (first < last && white_space(sc[first].value)) ++first;
  while (last > first && white_space(sc[last - 1].value)) --last;
  if (first == last) return {};
  return std::string(s.substr(sc[first].begin, sc[last - 1].end - sc[first].begin));
}

bool usable_local_id(std::string_view id) {
  if (id.empty() || id.size() > 100 || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}



// Signed addresses carry their signature in the query; it never reaches a diagnostic line.
std::string without_query(std::string text, const std::string& url) {
  auto q = url.find('?');
  if (q == std::string::npos) return text;
  std::string query = url.substr(q + 1);
  if (auto h = query.find('#'); h != std::string::npos) query.resize(h);
  if (query.empty()) return text;
  for (std::size_t at; (at = text.find(query)) != std::string::npos;) text.erase(at, query.size());
  return text;
}

std::string status_text(long code) {
  static const std::pair<long, const char*> reasons[] = {
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {408, "Request Timeout"}, {410, "Gone"},
      {416, "Range Not Satisfiable"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
  };
  for (const auto& [c, r] : reasons) {
    if (c == code) return fmt::format("{} {}", code, r);
  }
  return std::to_string(code);
}

struct Transfer {
  CURL* curl = nullptr;
  fs::path partial;
  std::uint64_t cap = 0;
  std::uint64_t total = 0;
  std::optional<base::Dir> folder;
  base::Fd fd;
  bool begun = false;
  bool failed = false;  // a failure of ours (status, cap, file); curl's own errors come from perform

  // The response head is complete: check it and open the partial file.
  bool begin() {
    begun = true;
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
      base::diag("library: storage answered " + status_text(code));
      return false;
    }
    curl_off_t declared = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > 0 && static_cast<std::uint64_t>(declared) > cap) return false;
    // The partial file is made afresh: whatever stands at its name (a file of the user's, a link, a partial file
    // an earlier run could not place) is set aside, never written through or deleted. The clips folder may be a
    // link the user placed, so it is followed.
    auto opened = base::Dir::open(partial.parent_path(), base::Follow::Yes);
    if (!opened) return false;
    folder.emplace(std::move(*opened));
    fd = base::Fd(base::create_fresh(*folder, part_name(), "library", 0666).value_or(-1));
    return static_cast<bool>(fd);
  }

  std::string part_name() const { return partial.filename().native(); }

  // Whether the partial name still holds the file behind our descriptor. Something else may have set ours aside
  // and put its own file there meanwhile (another program, the user); that one is never placed as the clip nor
  // deleted. Asked while the descriptor is open, so our inode number cannot have passed to another file.
  bool still_ours() const {
    struct stat own {};
    if (!fd || !folder || ::fstat(fd.get(), &own) != 0) return false;
    auto now = folder->entry(part_name());
    return now && now->st_dev == own.st_dev && now->st_ino == own.st_ino;
  }

  bool write(const char* data, std::size_t len) {
    if (!begun && !begin()) return false;
    total += len;
    if (total > cap) return false;
    while (len > 0) {
      ssize_t n = ::write(fd.get(), data, len);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      len -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static std::size_t on_data(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (t->failed) return 0;
    if (!t->write(data, size * count)) {
      t->failed = true;
      return 0;
    }
    return size * count;
  }
};

using DownloadResult = base::Result<recorder::ClipFile>;

// The downloads under way in this process, by target path. A second request for a clip that is already coming
// (a double click) waits for the first and answers its outcome: two transfers into one partial name would set
// each other's file aside and place a half-written one as the clip.
struct Downloads {
  std::mutex mu;
  std::map<fs::path, std::shared_future<DownloadResult>> under_way;
};

Downloads& downloads() {
  // Never destroyed: a download may still be running on a pool thread while the process ends.
  static auto* d = new Downloads;
  return *d;
}

// Whatever way the first download ends, its entry goes, so a later request for the clip tries afresh.
class UnderWay {
 public:
  UnderWay(Downloads& d, fs::path target) : d_(d), target_(std::move(target)) {}
  UnderWay(const UnderWay&) = delete;
  UnderWay& operator=(const UnderWay&) = delete;
  ~UnderWay() {
    std::lock_guard lock(d_.mu);
    d_.under_way.erase(target_);
  }

 private:
  Downloads& d_;
  fs::path target_;
};

DownloadResult fetch_clip(const fs::path& target, const std::string& url, const std::string& clip_id,
                          const std::optional<std::string>& title, const DownloadOptions& options) {
  // A link at the name is a free name, as a pipe or a dangling link is: the download replaces it, and the clip
  // answered is always the one downloaded, never a file the link leads to.
  if (base::is_regular(target)) {
    auto existing = recorder::clip_file(target);
    if (!existing) return base::fail("clipNotFound");
    return *existing;
  }
  VEL_TRYV(download_to(url, target, options));

  auto cleaned = clean_title(title);
  auto record = recorder::clip_details(target);
  if (!record) return base::fail("downloadFailed");
  clip_meta::ClipMeta meta;
  if (auto read = clip_meta::read(target)) {
    meta = *read;
  } else {
    meta.version = 0;
  }
  meta.cloud_clip_id = clip_id;
  meta.title = cleaned;
  clip_meta::write(target, meta);
  record->cloud_clip_id = clip_id;
  record->title = cleaned;
  return *record;
}

}  // namespace

std::optional<std::string> clean_title(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  std::string t = trim_white(*title);
  auto sc = scalars(t);
  if (sc.size() > kTitleLimit) t = trim_white(std::string_view(t).substr(0, sc[kTitleLimit].begin));
  if (t.empty()) return std::nullopt;
  return t;
}

std::string download_name(std::string_view local_id, std::string_view cloud_id) {
  if (usable_local_id(local_id)) return std::string(local_id) + ".mp4";
  std::string slug;
  for (char c : cloud_id) {
    if (slug.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') slug.push_back(c);
  }
  return "Velmorak_Cloud_" + slug + ".mp4";
}

std::vector<fs::path> clip_files(const fs::path& video) {
  std::vector<fs::path> files{video};
  for (const char* ext : {"jpg", "json", "events.json"}) {
    fs::path p = video;
    p.replace_extension(ext);
    if (regular_file(p)) files.push_back(p);
  }
  return files;
}

std::string trash_script(const fs::path& file) {
  std::string escaped;
  for (char c : base::lossy_utf8(file.native())) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped.push_back(c);
    }
  }
  return "tell application \"Finder\" to delete (POSIX file \"" + escaped + "\")";
}

base::Status move_to_trash(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    if (!platform::move_to_trash(f)) return base::fail("deleteFailed");
  }
  return {};
}

base::Result<recorder::ClipFile> recorder_set_clip_title(shell::App& app, const std::string& path,
                                                         const std::optional<std::string>& title) {
  VEL_TRY(auto video, upload::file_in_clips(app, path, {"mp4"}));
  auto meta = clip_meta::read(video).value_or(clip_meta::ClipMeta{});
  meta.title = clean_title(title);
  // The title is the whole of what this command stores: when it could not be written, the answer says so.
  VEL_TRYV(clip_meta::write(video, meta));
  auto record = recorder::clip_file(video);
  if (!record) return base::fail("clipNotFound");
  return *record;
}

base::Status recorder_delete_clip(shell::App& app, const std::string& path) {
  VEL_TRY(auto video, upload::file_in_clips(app, path, {"mp4"}));
  return move_to_trash(clip_files(video));
}

base::Status download_to(const std::string& url, const fs::path& target, const DownloadOptions& options) {
  Transfer t;
  t.partial = with_suffix(target, ".part");
  t.cap = options.cap;
  const base::HttpPolicy policy{.max_redirects = 10, .timeout = options.timeout, .ca_pem = options.ca_pem,
                                .user_agent = "Velmorak/0.8.0"};
  auto handle = base::CurlHandle::open(url, policy);
  char error[CURL_ERROR_SIZE] = {0};
  if (handle) {
    handle->set(CURLOPT_HTTPGET, 1L)
        .set(CURLOPT_ERRORBUFFER, error)
        .set(CURLOPT_WRITEFUNCTION, &Transfer::on_data)
        .set(CURLOPT_WRITEDATA, &t);
  }
  if (auto ready = handle ? handle->ready() : base::Status(base::fail(handle.error())); !ready) {
    // The request was never sent: nothing of the address goes into the line.
    base::diag("library: download failed: " + ready.error());
    return base::fail("downloadFailed");
  }
  t.curl = handle->get();
  CURLcode rc = curl_easy_perform(t.curl);

  bool ok = rc == CURLE_OK && !t.failed;
  if (rc != CURLE_OK && !t.failed) {
    long code = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &code);
    // Nothing of a final answer arrived: no connection, a refused redirect, the time-out.
    if (!t.begun && (code == 0 || (code >= 300 && code < 400))) {
      std::string why = error[0] != 0 ? error : curl_easy_strerror(rc);
      base::diag("library: download failed: " + without_query(why, url));
    }
  }
  // An empty body never reached the data callback: the head is checked now.
  if (ok && !t.begun) ok = t.begin();
  handle->reset();
  if (ok && ::fsync(t.fd.get()) != 0) ok = false;
  // The descriptor stays open until the file is placed or removed (see still_ours); fsync has already reported
  // any error its close could.
  const bool ours = t.still_ours();
  if (t.fd && !ours) {
    base::diag("library: the partial file " + base::lossy_utf8(t.partial.native()) +
               " was replaced by another; it is left as it stands");
  }
  if (!ok) {
    if (ours) (void)t.folder->unlink(t.part_name());
    return base::fail("downloadFailed");
  }
  if (!ours || !t.folder->rename(t.part_name(), target.filename().native())) return base::fail("downloadFailed");
  return {};
}

base::Result<recorder::ClipFile> recorder_download_clip(shell::App& app, const std::string& url,
                                                        const std::string& local_id, const std::string& clip_id,
                                                        const std::optional<std::string>& title,
                                                        const DownloadOptions& options) {
  if (!url.starts_with("https://")) return base::fail("downloadFailed");
  VEL_TRY(auto dir, recorder::clips_dir(app));
  fs::path target = dir / download_name(local_id, clip_id);

  auto& d = downloads();
  std::promise<DownloadResult> outcome;
  {
    std::unique_lock lock(d.mu);
    if (auto it = d.under_way.find(target); it != d.under_way.end()) {
      auto first = it->second;
      lock.unlock();
      return first.get();
    }
    d.under_way.emplace(target, outcome.get_future().share());
  }
  UnderWay entry(d, target);
  auto result = fetch_clip(target, url, clip_id, title, options);
  outcome.set_value(result);
  return result;
}

}  // namespace clip_library
