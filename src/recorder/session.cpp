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
#include "base/ours.hpp"
#include "base/text.hpp"
#include "recorder/internal.hpp"
#include "shell/runtime.hpp"

namespace recorder {

namespace fs = std::filesystem;

namespace {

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

// Copies a segment into a part of its own, in the kernel: the segment is read only when it is a regular file
// (never through a link, never waiting on a pipe), and the part replaces its name rather than writing through
// anything there. A part that was not copied whole is removed, so a join never takes half a part.
base::Status copy_part(const fs::path& from, const fs::path& to) {
  VEL_TRY(int in_fd, base::open_regular(from, O_RDONLY));
  base::Fd in(in_fd);
  VEL_TRY(int out_fd, base::replace_exclusive(to));
  base::Fd out(out_fd);
  auto copied = base::copy_all(in.get(), out.get());
  if (::close(out.release()) != 0 && copied) copied = base::fail(base::errno_text(errno));
  if (!copied) ::unlink(to.c_str());
  return copied;
}

// What a session folder of ours holds: its parts and, during a join, the concat list.
bool ours_in_session(std::string_view name) { return part_name_of_ours(name) || name == "concat.txt"; }

// Removes a session folder: only its parts and concat list, then the folder once empty. A folder that is a link,
// or anything else in it, stays as it is.
void remove_session_folder(const fs::path& folder) {
  auto parent = base::Dir::open(folder.parent_path());
  if (!parent) return;
  if (!parent->remove_folder(folder.filename().native(), ours_in_session))
    base::diag("recorder: kept " + base::lossy_utf8(folder.native()) + ": it holds files that are not parts");
}

// A taken session's finish holds one reader of the buffer and `session_saving` (both raised by take_session, under
// the lock that took the session) and its folder's claim. The reader goes once the parts are copied, the rest once
// the join is done or failed; whatever ends the finish (a throw included) lets all of them go, so no later start or
// exit waits for ever. Never let go while Shared::mu is held.
class FinishHold {
 public:
  FinishHold(shell::App& app, std::shared_ptr<Shared> shared, fs::path folder)
      : app_(app), shared_(std::move(shared)), folder_(std::move(folder)) {}
  FinishHold(const FinishHold&) = delete;
  FinishHold& operator=(const FinishHold&) = delete;
  ~FinishHold() {
    done_reading();
    release(folder_);
    std::lock_guard lock(shared_->mu);
    shared_->inner.session_saving = false;
    try {
      publish(app_, shared_->inner);
    } catch (const std::exception& e) {
      base::diag(std::string("recorder: could not show the end of a long recording's save: ") + e.what());
    }
  }
  // Done with the buffer: a new recording may empty it now.
  void done_reading() {
    if (!reading_) return;
    reading_ = false;
    std::lock_guard lock(shared_->mu);
    shared_->inner.buffer_readers -= 1;
    shared_->buffer_free.notify_all();
  }

 private:
  shell::App& app_;
  std::shared_ptr<Shared> shared_;
  fs::path folder_;
  bool reading_ = true;
};

}  // namespace

Session Session::open(std::string stamp, fs::path folder, WallTime start_time,
                      std::optional<watermark::Corner> corner) {
  auto parts = std::make_shared<SessionParts>();
  parts->last_copied = start_time;
  return Session{std::move(stamp), std::move(folder), Clock::now(), start_time, corner, std::move(parts)};
}

std::optional<Session> take_session(Inner& state) {
  std::optional<Session> session = std::move(state.session);
  state.session.reset();
  if (session) {
    state.session_saving = true;
    state.buffer_readers += 1;
  }
  return session;
}

std::string part_name(std::uint32_t n) { return fmt::format("part_{:06}.ts", n); }

void copy_session_parts(const fs::path& buffer, const Session& session, bool include_newest) {
  SessionParts& parts = *session.parts;
  std::lock_guard lock(parts.mu);
  auto listed = segments(buffer);
  if (!include_newest && !listed.empty()) listed.pop_back();
  for (const auto& seg : listed) {
    if (seg.modified <= parts.last_copied) continue;
    std::uint32_t n = parts.count + 1;
    if (auto copied = copy_part(seg.path, session.folder / part_name(n)); !copied) {
      base::diag("recorder: session copy failed: " + copied.error());
      continue;
    }
    parts.count = n;
    parts.last_copied = seg.modified;
  }
}

base::Result<ClipFile> join_session_dir(shell::App& app, const fs::path& folder, const std::string& stamp,
                                        std::optional<WallTime> start, WatermarkState watermark) {
  // Only a real folder is joined: through a link, the parts and the removal would be somewhere else entirely.
  auto dir = base::Dir::open(folder);
  if (!dir) return base::fail(dir.error());
  auto names = dir->names();
  if (!names) return base::fail(names.error());
  std::vector<fs::path> parts;
  for (const auto& name : *names) {
    // A part is a regular file of ours; a link or pipe found there is never handed to the encoder.
    if (part_name_of_ours(name) && dir->is_regular(name)) parts.push_back(*dir / name);
  }
  std::sort(parts.begin(), parts.end());
  if (parts.empty()) {
    remove_session_folder(folder);
    return base::fail("noFootage");
  }
  VEL_TRY(auto clips, clips_dir(app));
  VEL_TRY(auto output, reserve_clip_path(clips, "Velmorak_Session_" + stamp));
  if (auto st = concat(folder, parts, output, join_limits(app)); !st) {
    drop_if_empty(output);
    return base::fail(st.error());
  }
  auto count = static_cast<std::uint64_t>(parts.size());
  WallTime end = start ? *start + std::chrono::seconds(2 * count) : std::chrono::system_clock::now();
  VEL_TRY(auto clip, finish_clip(app, output, end, 2 * count, watermark, std::nullopt));
  remove_session_folder(folder);
  return clip;
}

void finish_session(shell::App& app, const std::shared_ptr<Shared>& shared, Session session, bool wait) {
  FinishHold hold(app, shared, session.folder);
  if (auto buffer = own_dir(app, "buffer")) {
    if (wait) wait_for_segment_close(*buffer);
    copy_session_parts(*buffer, session, !wait);
  }
  hold.done_reading();
  auto clip = join_session_dir(app, session.folder, session.stamp, session.start_time,
                               WatermarkState::of(session.watermark_corner));
  if (!clip) {
    base::diag("recorder: session not saved: " + clip.error());
  } else {
    app.emit("recorder://clip-saved", to_json(*clip));
  }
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
  std::optional<Session> open = take_session(st);
  if (!open) {
    if (!st.child) return base::fail("notRecording");
    std::string stamp = local_stamp();
    VEL_TRY(auto sessions, own_dir(app, "sessions"));
    VEL_TRY(auto folder, claim_new_folder(sessions, stamp));
    st.session = Session::open(stamp, folder, std::chrono::system_clock::now(), st.watermark_corner);
    publish(app, st);
    return status_of(st);
  }
  publish(app, st);
  Status answer = status_of(st);
  lock.unlock();
  finish_session_apart(app, shared, std::move(*open), true);
  return answer;
}

void recover_sessions(shell::App& app) {
  if (const auto& videos = app.folders().videos; !videos.empty()) sweep_join_leftovers(videos / "Velmorak");
  // A sessions folder that is a link (or anything but a real folder) is not ours to join from or delete in.
  auto sessions = own_dir(app, "sessions");
  if (!sessions) {
    base::diag("recorder: no long recordings recovered: " + sessions.error());
    return;
  }
  auto dir = base::Dir::open(*sessions);
  if (!dir) return;
  auto names = dir->names();
  if (!names) return;
  std::vector<fs::path> folders;
  for (const auto& name : *names) {
    if (auto there = dir->entry(name); there && S_ISDIR(there->st_mode)) folders.push_back(*dir / name);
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
