// Long recording sessions: parts copied out of the rolling buffer, joined into one clip when the session ends, and
// folders left by an earlier run joined at launch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/loopback.hpp"
#include "base/text.hpp"
#include "recorder/internal.hpp"
#include "shell/runtime.hpp"

namespace recorder {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Session folders that an open or closing session, or the launch recovery, is working on. A folder is claimed
// before it is created, so the recovery never sees a folder that is not claimed yet, and two sessions opened in
// the same second never share one.
struct Claims {
  std::mutex mu;
  std::set<fs::path> in_use;
};

Claims& claims() {
  static Claims c;
  return c;
}

bool claim(const fs::path& folder) {
  auto& c = claims();
  std::lock_guard lock(c.mu);
  return c.in_use.insert(folder).second;
}

void release(const fs::path& folder) {
  auto& c = claims();
  std::lock_guard lock(c.mu);
  c.in_use.erase(folder);
}

base::Result<fs::path> claim_new_folder(const fs::path& sessions, const std::string& stamp) {
  for (int n = 1; n < 1000; ++n) {
    fs::path folder = sessions / (n == 1 ? stamp : fmt::format("{}_{}", stamp, n));
    if (!claim(folder)) continue;
    // Private to us: nothing can be planted among the parts while the session runs.
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    int err = errno;
    release(folder);
    if (err != EEXIST) return base::fail(base::errno_text(err));
  }
  return base::fail(base::errno_text(EEXIST));
}

void drop_if_empty(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(p.c_str());
}

// Copies a segment into a part of its own: the segment is read only when it is a regular file (never through a
// link, never waiting on a pipe), and the part replaces its name rather than writing through anything there.
base::Status copy_part(const fs::path& from, const fs::path& to) {
  VEL_TRY(int in_fd, base::open_regular(from, O_RDONLY));
  base::Fd in(in_fd);
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return base::fail(base::errno_text(errno));
  VEL_TRY(int out_fd, base::create_exclusive(to));
  base::Fd out(out_fd);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errno_text(errno));
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = ::write(out.get(), buf + at, static_cast<std::size_t>(n - at));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int err = errno;
        ::unlink(to.c_str());
        return base::fail(base::errno_text(err));
      }
      at += w;
    }
  }
  if (::close(out.release()) != 0) return base::fail(base::errno_text(errno));
  return {};
}

// A part of a session folder is a regular file of ours; a link or pipe found there is never handed to the encoder.
bool is_part(const fs::path& p) {
  struct stat st {};
  return p.extension() == ".ts" && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string part_name(std::uint32_t n) { return fmt::format("part_{:06}.ts", n); }

void copy_session_parts(const fs::path& buffer, Session& session, bool include_newest) {
  auto listed = segments(buffer);
  if (!include_newest && !listed.empty()) listed.pop_back();
  for (const auto& seg : listed) {
    if (seg.modified <= session.last_copied) continue;
    std::uint32_t n = session.part_count + 1;
    if (auto copied = copy_part(seg.path, session.folder / part_name(n)); !copied) {
      base::diag("recorder: session copy failed: " + copied.error());
      continue;
    }
    session.part_count = n;
    session.last_copied = seg.modified;
  }
}

base::Result<ClipFile> join_session_dir(shell::App& app, const fs::path& folder, const std::string& stamp,
                                        std::optional<WallTime> start, WatermarkState watermark) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return base::fail(os_text(ec));
  std::vector<fs::path> parts;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_part(it->path())) parts.push_back(it->path());
  }
  std::sort(parts.begin(), parts.end());
  if (parts.empty()) {
    fs::remove_all(folder, ec);
    return base::fail("noFootage");
  }
  VEL_TRY(auto dir, clips_dir(app));
  VEL_TRY(auto output, reserve_clip_path(dir, "Velmorak_Session_" + stamp));
  if (auto st = concat(folder, parts, output); !st) {
    drop_if_empty(output);
    return base::fail(st.error());
  }
  auto count = static_cast<std::uint64_t>(parts.size());
  WallTime end = start ? *start + std::chrono::seconds(2 * count) : std::chrono::system_clock::now();
  VEL_TRY(auto clip, finish_clip(app, output, end, 2 * count, watermark, std::nullopt));
  fs::remove_all(folder, ec);
  return clip;
}

void finish_session(shell::App& app, const std::shared_ptr<Shared>& shared, Session session, bool wait) {
  if (auto buffer = local_dir(app, "buffer")) {
    if (wait) wait_for_segment_close(*buffer);
    copy_session_parts(*buffer, session, !wait);
  }
  auto clip = join_session_dir(app, session.folder, session.stamp, session.start_time,
                               WatermarkState::of(session.watermark_corner));
  if (!clip) {
    base::diag("recorder: session not saved: " + clip.error());
  } else {
    app.emit("recorder://clip-saved", to_json(*clip));
  }
  release(session.folder);
  std::lock_guard lock(shared->mu);
  shared->inner.session_saving = false;
  publish(app, shared->inner);
}

void finish_session_apart(shell::App& app, const std::shared_ptr<Shared>& shared, Session session, bool wait) {
  auto taken = std::make_shared<Session>(std::move(session));
  if (!shell::spawn_detached("recorder", [&app, shared, taken, wait] {
        finish_session(app, shared, std::move(*taken), wait);
      }))
    finish_session(app, shared, std::move(*taken), wait);
}

base::Result<Status> toggle_session(shell::App& app, const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mu);
  Inner& st = shared->inner;
  std::optional<Session> open = std::move(st.session);
  st.session.reset();
  if (!open) {
    if (!st.child) return base::fail("notRecording");
    std::string stamp = local_stamp();
    VEL_TRY(auto sessions, local_dir(app, "sessions"));
    VEL_TRY(auto folder, claim_new_folder(sessions, stamp));
    auto now = std::chrono::system_clock::now();
    st.session = Session{stamp, folder, Clock::now(), now, now, 0, st.watermark_corner};
    publish(app, st);
    return status_of(st);
  }
  st.session_saving = true;
  publish(app, st);
  Status answer = status_of(st);
  lock.unlock();
  finish_session_apart(app, shared, std::move(*open), true);
  return answer;
}

void recover_sessions(shell::App& app) {
  auto sessions = local_dir(app, "sessions");
  if (!sessions) return;
  std::error_code ec;
  fs::directory_iterator it(*sessions, ec);
  if (ec) return;
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec) && !it->is_symlink(ec)) folders.push_back(it->path());
  }
  for (const auto& folder : folders) {
    // A session opened while we run owns its folder; it is left alone.
    if (!claim(folder)) continue;
    std::string stamp = base::lossy_utf8(folder.filename().native());
    auto clip = join_session_dir(app, folder, stamp, std::nullopt, WatermarkState::unknown());
    release(folder);
    if (clip) {
      base::diag("recorder: recovered session " + stamp);
      app.emit("recorder://clip-saved", to_json(*clip));
    } else {
      base::diag("recorder: could not recover session " + stamp + ": " + clip.error());
    }
  }
}

}  // namespace recorder
