#include "demo_movie/game.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/ours.hpp"
#include "base/text.hpp"
#include "demo_movie/demo_movie.hpp"

namespace demo_movie {

namespace job {

bool process_running() { return false; }

void recover_settings(shell::App& app) {
  const std::filesystem::path& local = app.folders().local_data;
  if (local.empty()) return;
  const std::filesystem::path backup = local / "cs2-settings-backup.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(backup, ec)) return;
  if (process_running()) return;  // the game still uses its settings; a later start tries again
  if (auto done = player_config::restore(backup); !done) {
    base::diag("demo movie: could not put the CS2 settings back: " + done.error());
  }
}

}  // namespace job

namespace hlae {

namespace {

struct Remote {
  std::mutex mu;
  std::optional<Pin> pin;
};

Remote& slot() {
  static Remote r;
  return r;
}

bool hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool acceptable(const Pin& pin, std::string_view prefix) {
  auto parts = version_parts(pin.version);
  if (!parts) return false;
  const std::string_view url = pin.url;
  // Only an https release address is ever kept.
  if (!prefix.starts_with("https://") || url.size() <= prefix.size() || !url.starts_with(prefix)) return false;
  if (!url.ends_with(".zip") || url.find("..") != std::string_view::npos) return false;
  if (url.find_first_of(" #?@\\") != std::string_view::npos) return false;
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
    return false;
  if (url.find("/v" + pin.version + "/") == std::string_view::npos) return false;
  if (!hex_digest(pin.sha256)) return false;
  static const std::vector<std::uint32_t> kOldest = {2, 193, 1};
  return std::lexicographical_compare(kOldest.begin(), kOldest.end(), parts->begin(), parts->end());
}

}  // namespace

std::optional<std::vector<std::uint32_t>> version_parts(std::string_view text) {
  std::vector<std::uint32_t> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t dot = text.find('.', at);
    const std::string_view piece = text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    if (piece.empty() || piece.size() > 6) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    parts.push_back(v);
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

bool set_remote(const Pin& pin, std::string_view release_prefix) {
  const bool ok = acceptable(pin, release_prefix);
  Remote& r = slot();
  std::lock_guard lock(r.mu);
  if (ok) r.pin = pin;
  else r.pin.reset();
  return ok;
}

std::optional<Pin> remote() {
  Remote& r = slot();
  std::lock_guard lock(r.mu);
  return r.pin;
}

}  // namespace hlae

namespace player_config {

namespace {

// A name that stays inside the folder: no separator, not "." or "..", no NUL.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// The backup names the folder and the files it writes and deletes, so it is only taken when the folder is absolute
// and every name is a plain file name.
std::optional<Saved> read_backup(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (...) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  auto dir = doc.find("dir");
  auto files = doc.find("files");
  if (dir == doc.end() || files == doc.end() || !dir->is_string() || !files->is_object()) return std::nullopt;
  Saved saved;
  saved.dir = dir->get<std::string>();
  if (!saved.dir.is_absolute()) return std::nullopt;
  for (const auto& [name, content] : files->items()) {
    if (!content.is_string() || !plain_name(name)) return std::nullopt;
    saved.files[name] = content.get<std::string>();
  }
  return saved;
}

namespace {

base::Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return base::fail(base::errno_text(errno));
  return {};
}

// Whether the file (not a link) already holds exactly `content`.
// A pipe or device there is neither waited on nor counted as holding it.
bool holds(const std::filesystem::path& target, const std::string& content) {
  auto bytes = base::read_file(target, content.size() + 1);
  return bytes && *bytes == content;
}

// Only ever a regular file: a link, pipe or device at the name fails the write (and keeps the backup).
base::Status write_target(const std::filesystem::path& target, const std::string& content) {
  VEL_TRY(int fd, base::open_regular(target, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  base::Fd held(fd);
  VEL_TRYV(base::write_all(held.get(), content));
  if (::close(held.release()) != 0) return base::fail(base::errno_text(errno));
  return {};
}

}  // namespace

base::Status restore(const std::filesystem::path& backup) {
  auto opened = base::open_regular(backup, O_RDONLY);
  const int err = opened ? 0 : opened.error().number;
  // A link, pipe or device at the backup's name is no backup of ours: it goes like an unreadable one.
  const bool foreign = !opened && opened.error().foreign();
  if (err == ENOENT) return {};
  if (!opened && !foreign) return base::fail(opened.error());
  std::optional<Saved> saved;
  if (opened) {
    auto text = base::read_all(*opened);
    ::close(*opened);
    if (!text) return base::fail(text.error());
    saved = read_backup(*text);
  }
  if (!saved) {
    // Not a backup this program could have written (a file of the user's, a link): kept under a new name beside
    // it, never deleted, and the name is free for the next filming.
    auto dir = base::Dir::open(backup.parent_path(), base::Follow::Yes);
    if (!dir) return base::fail(dir.error());
    VEL_TRY(auto aside, base::set_aside(*dir, backup.filename().native()));
    base::diag("demo movie: the settings backup is unreadable; kept as " + aside);
    return {};
  }
  for (const auto& [name, content] : saved->files) {
    const auto target = saved->dir / name;
    if (holds(target, content)) continue;
    VEL_TRYV(write_target(target, content));
  }
  std::error_code ec;
  std::filesystem::directory_iterator it(saved->dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!base::valid_utf8(name) || !name.starts_with("cs2_")) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (saved->files.contains(name)) continue;
    VEL_TRYV(remove_file(it->path()));
  }
  return remove_file(backup);
}

}  // namespace player_config

}  // namespace demo_movie

namespace demo_movie {

bool demo_movie_set_hlae_pin(DemoMovie& state, const hlae::Pin& pin) {
  return hlae::set_remote(pin, state.settings.hlae_release_prefix);
}

}  // namespace demo_movie
