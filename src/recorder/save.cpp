// Clips from the rolling buffer: choosing the segments, joining them by stream copy, and the save itself.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <thread>

#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "chime/chime.hpp"
#include "recorder/internal.hpp"

namespace recorder {

namespace fs = std::filesystem;

namespace {

constexpr auto kSegment = std::chrono::seconds(2);
// A save answers only after the segment being written has closed, so it looks for that often: a listing of the
// buffer costs well under a millisecond, and every poll interval waited is added to the answer.
constexpr auto kCloseLimit = std::chrono::milliseconds(2600);
constexpr auto kClosePoll = std::chrono::milliseconds(10);

WallTime minus_clamped(WallTime t, WallTime::duration d) {
  const WallTime epoch{};
  return t - epoch > d ? t - d : epoch;
}

std::string trimmed(std::string s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}

std::string status_word(const base::Output& o) {
  return o.exited ? fmt::format("exit status: {}", o.code) : fmt::format("signal: {}", o.code);
}

// The reserved name is ours while it is still empty: a failed join leaves no empty clip behind.
void drop_if_empty(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(p.c_str());
}

bool write_fresh(const fs::path& path, std::string_view text) {
  auto fd = base::replace_exclusive(path);
  if (!fd) return false;
  bool ok = static_cast<bool>(base::write_all(*fd, text));
  if (::close(*fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// Joins running now, so the exit can end them: an encoder of ours never outlives the program.
struct Join {
  base::Child child;
};
struct Joins {
  // Guards `running` and the pid of every Join in it: a join is reaped only under it and only by its own thread,
  // so the exit never signals a reaped pid. Never held while waiting for a process to end.
  std::mutex mu;
  std::list<Join*> running;
  bool closed = false;
};

Joins& joins() {
  // Never destroyed: a join thread may still be winding down while the program exits.
  static auto* j = new Joins;
  return *j;
}

// How far a join has come: the size of its output and the bytes it has read. Either changing is progress; the
// second pass of "+faststart" rewrites the output in place, so there only the reading moves.
struct Progress {
  std::optional<off_t> written;
  std::optional<std::uint64_t> read;
  bool operator==(const Progress&) const = default;
};

// Runs a join's encoder writing `output`, collecting its error output, and ends it once it has made no progress
// for the stall limit. A slow join that keeps moving runs to its end.
base::Result<base::Output> run_join(const base::Command& command, const base::ChildOutput& output,
                                    const JoinLimits& limits) {
  VEL_TRY(auto child, base::Child::spawn(command));
  Join join{std::move(child)};
  join.child.close_stdin();
  auto& all = joins();
  bool refused = false;
  {
    std::lock_guard lock(all.mu);
    refused = all.closed;
    if (!refused) all.running.push_back(&join);
  }
  if (refused) {
    join.child.kill();  // never listed, so no one else signals or reaps it
    return base::fail("the program is ending");
  }
  auto progress = [&] { return Progress{output.size(), join.child.bytes_read()}; };
  const auto check = std::max(limits.check, std::chrono::milliseconds(1));
  Progress seen = progress();
  auto moved = Clock::now();
  auto next_check = moved + check;
  std::string err;
  bool stalled = false;
  base::Output out;
  // The read end stays open until `join` goes away.
  int fd = join.child.stderr_fd();
  char buf[8192];
  for (;;) {
    // Reaped once its error output has ended (all of it read for the diagnostic), or at once when it was ended.
    if (fd < 0 || stalled) {
      std::optional<base::Output> done;
      {
        std::lock_guard lock(all.mu);
        done = join.child.try_wait();
        if (done) all.running.remove(&join);
      }
      if (done) {
        out = std::move(*done);
        break;
      }
    }
    auto now = Clock::now();
    if (!stalled && now >= next_check) {
      next_check = now + check;
      if (auto p = progress(); p != seen) {
        seen = p;
        moved = now;
      } else if (now - moved >= limits.stall) {
        // Signalled only: one stuck in disk I/O ends when that returns, and it is waited for here alone.
        stalled = true;
        join.child.send_kill();
      }
    }
    auto wait = std::chrono::milliseconds(20);
    if (!stalled)
      wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next_check - Clock::now()),
                        std::chrono::milliseconds(1), std::chrono::milliseconds(1000));
    if (fd < 0) {
      std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(5)));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      fd = -1;
      continue;
    }
    if (r == 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      fd = -1;
      continue;
    }
    if (err.size() < (64u << 10)) err.append(buf, static_cast<std::size_t>(got));
  }
  out.timed_out = stalled;
  out.err = std::move(err);
  return out;
}

// A save's hold on the recorder: `saving` and one reader of the buffer, raised by the save under the lock and
// lowered when the hold goes, whatever ends the save (a throw included), so no later save, start or exit waits for
// ever. Never let go while Shared::mu is held.
class SaveHold {
 public:
  SaveHold(shell::App& app, std::shared_ptr<Shared> shared) : app_(app), shared_(std::move(shared)) {}
  SaveHold(const SaveHold&) = delete;
  SaveHold& operator=(const SaveHold&) = delete;
  ~SaveHold() {
    std::lock_guard lock(shared_->mu);
    shared_->inner.saving = false;
    shared_->inner.buffer_readers -= 1;
    shared_->buffer_free.notify_all();
    try {
      publish(app_, shared_->inner);
    } catch (const std::exception& e) {
      base::diag(std::string("recorder: could not show the end of a save: ") + e.what());
    }
  }

 private:
  shell::App& app_;
  std::shared_ptr<Shared> shared_;
};

std::vector<fs::path> paths_of(const std::vector<Segment>& segs) {
  std::vector<fs::path> out;
  out.reserve(segs.size());
  for (const auto& s : segs) out.push_back(s.path);
  return out;
}

// Joins the chosen segments into a new clip of the clips folder and finishes it.
base::Result<ClipFile> join_into_clip(shell::App& app, const fs::path& buffer, const std::vector<Segment>& taken,
                                      WallTime end, WatermarkState watermark, std::optional<std::string> title) {
  VEL_TRY(auto dir, clips_dir(app));
  VEL_TRY(auto output, reserve_clip_path(dir, "Velmorak_" + local_stamp()));
  if (auto st = concat(buffer, paths_of(taken), output, join_limits(app)); !st) {
    drop_if_empty(output);
    return base::fail(st.error());
  }
  return finish_clip(app, output, end, 2 * static_cast<std::uint64_t>(taken.size()), watermark, std::move(title));
}

}  // namespace

JoinLimits join_limits(shell::App& app) {
  auto* r = app.try_state<Recorder>();
  return r != nullptr ? r->inner->timings.join : JoinLimits{};
}

void end_joins() {
  auto& all = joins();
  std::lock_guard lock(all.mu);
  all.closed = true;
  for (Join* j : all.running) j->child.send_kill();
}

void open_joins() {
  auto& all = joins();
  std::lock_guard lock(all.mu);
  all.closed = false;
}

void wait_for_segment_close(const fs::path& folder, std::chrono::milliseconds limit,
                            std::chrono::milliseconds poll) {
  auto newest = [&]() -> std::optional<fs::path> {
    auto list = segments(folder);
    if (list.empty()) return std::nullopt;
    return list.back().path;
  };
  const auto noted = newest();
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (Clock::now() >= deadline) return;
    if (newest() != noted) return;
    std::this_thread::sleep_for(poll);
  }
}

base::Result<std::string> concat_list(const std::vector<fs::path>& parts,
                                      const std::vector<std::optional<std::chrono::microseconds>>& durations,
                                      const std::vector<std::optional<std::chrono::microseconds>>& outpoints) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path& p = parts[i];
    std::string text = base::lossy_utf8(p.native());
    // A line break would end the entry early and let the rest of the name read as a directive.
    if (text.find_first_of("\n\r") != std::string::npos) return base::fail("saveFailed");
    std::string escaped;
    for (char c : text) {
      if (c == '\\') {
        escaped.push_back('/');
      } else if (c == '\'') {
        escaped += "'\\''";
      } else {
        escaped.push_back(c);
      }
    }
    out += "file '" + escaped + "'\n";
    if (i < durations.size() && durations[i]) {
      const auto us = durations[i]->count();
      out += fmt::format("duration {}.{:06}\n", us / 1000000, us % 1000000);
    }
    if (i < outpoints.size() && outpoints[i]) {
      const auto us = outpoints[i]->count();
      out += fmt::format("outpoint {}.{:06}\n", us / 1000000, us % 1000000);
    }
  }
  return out;
}

base::Status concat(const fs::path& folder, const std::vector<fs::path>& parts, const fs::path& output,
                    const JoinLimits& limits) {
  // Each part is laid where its own stamps put it, so picture and sound stay in step across the joins; a part cut
  // inside a frame ends at its last whole one.
  std::vector<PartTimes> times;
  times.reserve(parts.size());
  for (const auto& p : parts) times.push_back(part_times(p));
  // Without its stamps a part is laid after the previous one's longest stream, which drifts: said, not silent.
  for (std::size_t k = 0; k + 1 < times.size(); ++k) {
    if (!times[k].first || !times[k].last)
      base::diag("recorder: " + base::lossy_utf8(parts[k].filename().native()) +
                 " shows no time stamps; joined by its own length");
  }
  VEL_TRY(auto text, concat_list(parts, part_durations(times), part_outpoints(times)));
  fs::path list = folder / "concat.txt";
  // The list is made anew under its name: whatever was planted there (a link, a pipe) goes, and is never written
  // through or waited on.
  if (!write_fresh(list, text)) return base::fail("saveFailed");
  // The encoder writes the clip inside a private folder of its own; the result then takes the reserved name.
  auto joined = base::ChildOutput::make(output.parent_path(), output.filename());
  if (!joined) {
    ::unlink(list.c_str());
    base::diag("recorder: no private folder for the join: " + joined.error());
    return base::fail("saveFailed");
  }
  base::Command cmd;
  cmd.program = ffmpeg_path();
  cmd.args = {"-hide_banner", "-loglevel", "error", "-f", "concat", "-safe", "0", "-i", list.native(), "-c", "copy",
              "-avoid_negative_ts", "make_zero", "-movflags", "+faststart", "-y", joined->path().native()};
  cmd.capture_stdout = false;
  auto out = run_join(cmd, *joined, limits);
  std::error_code ec;
  fs::remove(list, ec);
  if (!out) {
    base::diag("recorder: could not run ffmpeg to join the parts: " + out.error());
    return base::fail("saveFailed");
  }
  if (out->timed_out) {
    // A stalled disk or a part that never ends: the join gives up rather than hold the recorder busy for ever.
    base::diag(fmt::format("recorder: joining {} parts made no progress for {:.1f} s; ended", parts.size(),
                           std::chrono::duration<double>(limits.stall).count()));
    return base::fail("saveFailed");
  }
  if (!out->success()) {
    base::diag(fmt::format("recorder: joining {} parts failed ({}): {}", parts.size(), status_word(*out),
                           trimmed(base::lossy_utf8(out->err))));
    return base::fail("saveFailed");
  }
  // The name was reserved by an empty file of ours; it gives way to the clip, and anything else found there
  // meanwhile stays and fails the join.
  drop_if_empty(output);
  if (auto placed = joined->place(output); !placed) {
    base::diag("recorder: could not place the joined clip: " + placed.error());
    return base::fail("saveFailed");
  }
  return {};
}

base::Result<fs::path> reserve_clip_path(const fs::path& dir, const std::string& stem) {
  for (int n = 1; n < 1000; ++n) {
    fs::path p = dir / (n == 1 ? stem + ".mp4" : fmt::format("{}_{}.mp4", stem, n));
    auto fd = base::create_exclusive(p);
    if (fd) {
      ::close(*fd);
      return p;
    }
    if (fd.error().number != EEXIST) {
      base::diag("recorder: could not create " + base::lossy_utf8(p.native()) + ": " + fd.error().text);
      return base::fail("saveFailed");
    }
  }
  return base::fail("saveFailed");
}

std::vector<Segment> pick_manual(std::vector<Segment> listed, std::uint64_t clip_seconds) {
  if (!listed.empty()) listed.pop_back();  // still being written
  std::uint64_t need = std::max<std::uint64_t>((clip_seconds + 1) / 2, 1);
  if (listed.size() > need) listed.erase(listed.begin(), listed.end() - static_cast<std::ptrdiff_t>(need));
  return listed;
}

std::vector<Segment> pick_auto(std::vector<Segment> listed, WallTime start, WallTime end, std::uint64_t clip_seconds,
                               std::uint64_t extra_seconds) {
  if (!listed.empty()) listed.pop_back();
  using std::chrono::seconds;
  auto secs = [](std::uint64_t s) {
    return std::chrono::duration_cast<WallTime::duration>(
        seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(s, 1ull << 40))));
  };
  WallTime lower = std::max(minus_clamped(end, secs(clip_seconds + extra_seconds)),
                            std::min(minus_clamped(end, secs(clip_seconds)), minus_clamped(start, seconds(3))));
  std::vector<Segment> taken;
  for (auto& s : listed) {
    if (s.modified > lower && minus_clamped(s.modified, kSegment) < end) taken.push_back(std::move(s));
  }
  return taken;
}

base::Result<ClipFile> join_segments(shell::App& app, std::uint64_t clip_seconds,
                                     std::optional<watermark::Corner> corner, std::optional<std::string> title) {
  VEL_TRY(auto buffer, own_dir(app, "buffer"));
  wait_for_segment_close(buffer, kCloseLimit, kClosePoll);
  WallTime end = std::chrono::system_clock::now();
  auto taken = pick_manual(segments(buffer), clip_seconds);
  if (taken.empty()) return base::fail("noFootage");
  return join_into_clip(app, buffer, taken, end, WatermarkState::of(corner), std::move(title));
}

base::Result<ClipFile> save_clip(shell::App& app, const std::shared_ptr<Shared>& shared,
                                 std::optional<gsi::AutoClipRequest> request) {
  std::uint64_t clip_seconds = 0, extra_seconds = 0;
  std::optional<watermark::Corner> corner;
  std::optional<SaveHold> hold;
  {
    std::lock_guard lock(shared->mu);
    Inner& st = shared->inner;
    if (!st.child) return base::fail("notRecording");
    if (st.saving) return base::fail("busy");
    st.saving = true;
    st.buffer_readers += 1;
    hold.emplace(app, shared);
    publish(app, st);
    if (!request && recorder_settings::current(app).sound_effects) chime::play(chime::Chime::Save);
    clip_seconds = st.clip_seconds;
    extra_seconds = st.extra_seconds;
    corner = st.watermark_corner;
  }

  base::Result<ClipFile> outcome = base::fail("noFootage");
  if (!request) {
    outcome = join_segments(app, clip_seconds, corner, std::nullopt);
  } else {
    auto buffer = own_dir(app, "buffer");
    if (!buffer) {
      outcome = base::fail(buffer.error());
    } else {
      wait_for_segment_close(*buffer, kCloseLimit, kClosePoll);
      auto taken = pick_auto(segments(*buffer), request->start, request->end, clip_seconds, extra_seconds);
      if (!taken.empty()) {
        WallTime end = taken.back().modified;
        outcome = join_into_clip(app, *buffer, taken, end, WatermarkState::of(corner), request->title);
      }
    }
  }

  hold.reset();
  if (outcome) app.emit("recorder://clip-saved", to_json(*outcome));
  return outcome;
}

base::Result<ClipFile> save_auto(shell::App& app, const gsi::AutoClipRequest& request,
                                 std::chrono::milliseconds retry_pause) {
  auto shared = app.state<Recorder>().inner;
  base::Result<ClipFile> outcome = base::fail("busy");
  for (int attempt = 1;; ++attempt) {
    outcome = save_clip(app, shared, request);
    if (outcome || outcome.error() != "busy" || attempt > 14) break;
    std::this_thread::sleep_for(retry_pause);
  }
  if (outcome) {
    if (recorder_settings::current(app).sound_effects) chime::play(chime::Chime::Save);
    app.emit("recorder://auto-clip-saved", to_json(*outcome));
  }
  return outcome;
}

}  // namespace recorder
