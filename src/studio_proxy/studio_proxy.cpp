/*
 * Makes lower-resolution proxy copies of heavy studio sources and keeps their cache folder within
 * a size bound. prepare reuses a known or on-disk proxy; otherwise it probes the source and, when
 * it is over 500 MiB, over 1080 on its short side or above 30.5 fps, publishes Queued and enqueues
 * a Job. A single detached worker, started by the first enqueue, runs jobs one at a time: it
 * encodes into a private output folder, falls back to the software encoder, and places the result
 * under a name hashed from path, size and mtime. Queue, current job, cancels, keep set and
 * statuses live in Proxies.inner behind px.mu, and publish stores and emits every state change.
 * Eviction runs at start-up and after each job.
 */
#include "studio_proxy/studio_proxy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "recorder/recorder.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "studio_media/studio_media.hpp"

namespace studio_proxy {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 500 × 1,048,576 bytes; a source strictly larger is proxied whatever its resolution.
constexpr std::uint64_t kLargeSource = 524'288'000;  // 500 MiB
// The proxy's short side, used in the scale filter of run_args.
constexpr std::uint32_t kShortSide = 720;
constexpr std::uint32_t kProxyKbps = 6000;
constexpr std::string_view kSoftware = "libx264";
// A probe only describes the file; a program that hangs on it must not hold the command for ever.
constexpr std::chrono::seconds kProbeTimeout{60};

// Used where a detached thread cannot be started: the process logs and aborts instead of going on
// without it.
[[noreturn]] void fatal_spawn() {
  base::diag("failed to spawn thread");
  std::abort();
}

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  // A text of only whitespace gives an empty view.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// A whole text as a 64-bit float (a leading sign allowed, nothing around it).
std::optional<double> parse_f64(std::string_view s) {
  // strtod would skip leading whitespace itself, so it is refused here, and the end check below
  // refuses anything trailing. strtod also accepts forms such as "inf" and "nan", which callers
  // screen with range and isfinite checks.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s.front()))) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n stays at most 0xffffffff before the next multiply and cannot
    // wrap: "4294967295" passes, "4294967296" fails.
    if (n > 0xffffffffu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// Always yields at least one piece: "a::b" split on ":" gives "a", "", "b", and an empty text
// gives one empty piece.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

std::string text_of(const fs::path& p) { return base::lossy_utf8(p.native()); }

// A proxy of ours is a regular file at its name; a link planted there is never handed out as one.
bool is_file(const fs::path& p) { return base::is_regular(p); }

// Names the cache makes itself: 16 lowercase hexadecimal digits and the extension. The trim removes no other.
bool proxy_name(std::string_view name, std::string_view ext) {
  // "0123456789abcdef.mp4" is 16 + 4 characters; uppercase digits fail, matching the lowercase
  // {:016x} names of target_for.
  if (name.size() != 16 + ext.size() || !name.ends_with(ext)) return false;
  return std::all_of(name.begin(), name.begin() + 16, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A private output folder of ours: the prefix and mkdtemp's six characters.
bool output_folder_name(std::string_view name) {
  // Only the length and the prefix are checked; the six characters may be anything.
  return name.size() == base::kChildOutputPrefix.size() + 6 && name.starts_with(base::kChildOutputPrefix);
}

// The proxy folder, open, only when a real folder stands at its name: a link there would lead the cache and its
// trimming into a folder of the user's.
base::Result<base::Dir> proxy_folder(shell::App& app) {
  VEL_TRY(auto path, recorder::local_dir(app, "studio-proxies"));
  VEL_TRY(auto dir, base::Dir::open(path));
  return dir;
}

// Keys enter this set through cancel for the running job; the worker erases them when the job
// ends, and enqueue erases them when the key is queued again.
bool is_cancelled(Proxies& px, const std::string& key) {
  std::lock_guard lock(px.mu);
  return px.inner.cancelled.contains(key);
}

void kill_in(ChildSlot& slot) {
  // The slot's lock keeps run from moving the child out while it is being signalled.
  std::lock_guard lock(slot.mu);
  // Child::kill signals only a process not yet reaped, so the pid never names a stranger.
  if (slot.child) slot.child->kill();
}

}  // namespace

std::string_view word(ProxyState state) {
  switch (state) {
    case ProxyState::Original: return "original";
    case ProxyState::Queued: return "queued";
    case ProxyState::Paused: return "paused";
    case ProxyState::Preparing: return "preparing";
    case ProxyState::Ready: return "ready";
    case ProxyState::Failed: return "failed";
    case ProxyState::Cancelled: return "cancelled";
  }
  // Reached only for a value outside the listed states.
  return "original";
}

nlohmann::ordered_json to_json(const ProxyStatus& s) {
  nlohmann::ordered_json j;
  j["path"] = s.path;
  j["state"] = word(s.state);
  j["progress"] = s.progress;
  // null unless a proxy file is known.
  j["proxyPath"] = s.proxy_path ? nlohmann::ordered_json(*s.proxy_path) : nlohmann::ordered_json(nullptr);
  return j;
}

// --- files ---

base::Result<fs::path> proxy_dir(shell::App& app) {
  VEL_TRY(auto dir, proxy_folder(app));
  return dir.path();
}

std::string cache_key(const fs::path& source, std::uint64_t size, std::uint64_t mtime_secs) {
  // Path, size, mtime and the fixed profile: a source that is edited gets a new size or mtime, so
  // a new proxy name, and the old proxy is left for eviction.
  return fmt::format("{}|{}|{}|720p60", text_of(source), size, mtime_secs);
}

std::uint64_t fnv1a(std::string_view bytes) {
  // FNV-1a with its standard 64-bit offset basis and prime.
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

base::Result<fs::path> target_for(shell::App& app, const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return base::fail(base::errno_text(errno));
  auto size = static_cast<std::uint64_t>(st.st_size);
  // A negative mtime is clamped to 0 so the key stays unsigned; stat follows links, so the key
  // describes the file that the path leads to.
  auto mtime = st.st_mtime < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtime);
  auto name = fmt::format("{:016x}.mp4", fnv1a(cache_key(source, size, mtime)));
  VEL_TRY(auto dir, proxy_dir(app));
  return dir / name;
}

// Replaces the extension: "0123456789abcdef.mp4" gives "0123456789abcdef.part", the form that
// evict recognises as a part.
fs::path part_for(const fs::path& target) {
  fs::path p = target;
  p.replace_extension("part");
  return p;
}

void touch(const fs::path& path) {
  // Whatever took the proxy's place since it was looked at (a pipe) is neither waited on nor touched.
  auto fd = base::open_regular(path, O_WRONLY);
  if (!fd) return;
  const base::Fd held(*fd);
  // Access time is left as it is and modification time set to now; eviction orders by mtime, so a
  // touched proxy is among the last to go.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::futimens(held.get(), times);
}

// --- state ---

void publish(shell::App& app, const ProxyStatus& status) {
  auto& px = app.state<Proxies>();
  {
    std::lock_guard lock(px.mu);
    // Stored before the event, so a status query made after the event sees the new state; the lock
    // is released before emitting.
    px.inner.statuses.insert_or_assign(status.path, status);
  }
  app.emit("studio://proxy", to_json(status));
}

void enqueue(shell::App& app, Job job) {
  auto& px = app.state<Proxies>();
  std::lock_guard lock(px.mu);
  auto& in = px.inner;
  // A key already running or queued is not added twice.
  if (in.current && in.current->first == job.key) return;
  for (const auto& queued : in.queue) {
    if (queued.key == job.key) return;
  }
  in.cancelled.erase(job.key);
  in.queue.push_back(std::move(job));
  // The flag is set under px.mu, so concurrent enqueues start one worker, which then loops for the
  // life of the process.
  if (!in.worker_started) {
    in.worker_started = true;
    if (!shell::spawn_detached("studio proxy", [&app] { work(app); })) fatal_spawn();
  }
  px.cv.notify_one();
}

void start(shell::App& app) {
  // Lets the interface read the proxy folder; the folder's trimming runs on its own thread so
  // start does not wait for it.
  if (auto dir = proxy_dir(app)) (void)app.asset_scope().allow_directory(*dir, true);
  if (!shell::spawn_detached("studio proxy", [&app] { evict(app); })) fatal_spawn();
}

// --- commands ---

base::Result<ProxyStatus> prepare(shell::App& app, const std::string& key) {
  // Statuses are keyed by the text the interface sent, while the target is derived from the
  // canonical source.
  VEL_TRY(auto source, studio_media::readable_media(app, key));
  auto& px = app.state<Proxies>();
  {
    std::lock_guard lock(px.mu);
    if (auto it = px.inner.statuses.find(key); it != px.inner.statuses.end()) {
      const auto& s = it->second;
      // A Ready status is reused only while its file is still a regular file; otherwise the proxy
      // is looked up again.
      if (s.state == ProxyState::Ready && s.proxy_path && is_file(*s.proxy_path)) return s;
      // A job in progress is returned as it stands, with no second enqueue.
      if (s.state == ProxyState::Queued || s.state == ProxyState::Paused || s.state == ProxyState::Preparing) return s;
    }
  }
  VEL_TRY(auto target, target_for(app, source));
  ProxyStatus result{key, ProxyState::Original, 0.0, std::nullopt};
  // A proxy on disk for the same path, size and mtime is reused and touched so eviction keeps it.
  if (is_file(target)) {
    touch(target);
    result = {key, ProxyState::Ready, 1.0, text_of(target)};
  } else {
    std::error_code ec;
    auto size = fs::file_size(source, ec);
    bool large = !ec && size > kLargeSource;
    if (auto found = probe(source)) {
      // A 1920x1080 source at 60 fps is proxied (60 > 30.5); at 30 fps and 400 MB it is not; a
      // probe that fails also leaves the source as Original.
      bool needed = std::min(found->width, found->height) > 1080 || large || (found->fps && *found->fps > 30.5);
      if (needed) {
        // Told before the worker can take the job: its own states for it must come after this one.
        result = {key, ProxyState::Queued, 0.0, std::nullopt};
        publish(app, result);
        enqueue(app, Job{*found, key, source, target});
        return result;
      }
    }
  }
  publish(app, result);
  return result;
}

void keep(shell::App& app, const std::vector<std::string>& paths) {
  // Replaces the whole keep set; paths that are not readable media or cannot be statted drop out
  // of it.
  std::set<fs::path> kept;
  for (const auto& p : paths) {
    auto source = studio_media::readable_media(app, p);
    if (!source) continue;
    auto target = target_for(app, *source);
    if (!target) continue;
    if (is_file(*target)) touch(*target);
    kept.insert(*target);
  }
  auto& px = app.state<Proxies>();
  std::lock_guard lock(px.mu);
  px.inner.keep = std::move(kept);
}

std::vector<ProxyStatus> status(Proxies& px, const std::vector<std::string>& paths) {
  std::lock_guard lock(px.mu);
  std::vector<ProxyStatus> out;
  for (const auto& p : paths) {
    // Paths never published are skipped, so the result can be shorter than the request.
    if (auto it = px.inner.statuses.find(p); it != px.inner.statuses.end()) out.push_back(it->second);
  }
  return out;
}

void cancel(shell::App& app, const std::string& key) {
  auto& px = app.state<Proxies>();
  std::shared_ptr<ChildSlot> slot;
  bool dropped = false;
  {
    std::lock_guard lock(px.mu);
    auto& q = px.inner.queue;
    auto before = q.size();
    // Queued jobs for the key are removed and announced as Cancelled at once; a running job is
    // only marked here, and the worker announces its end.
    std::erase_if(q, [&](const Job& j) { return j.key == key; });
    dropped = q.size() < before;
    if (px.inner.current && px.inner.current->first == key) {
      slot = px.inner.current->second;
      px.inner.cancelled.insert(key);
    }
  }
  if (!slot) {
    if (dropped) publish(app, {key, ProxyState::Cancelled, 0.0, std::nullopt});
    return;
  }
  // Signalled outside px.mu; a process not yet in the slot is killed by run when it sees the mark.
  kill_in(*slot);
}

// --- worker and encoder runs ---

std::vector<std::string> run_args(const Job& job, const std::string& encoder, const fs::path& output) {
  const bool software = encoder == kSoftware;
  // Landscape sources keep their height at most 720 and width from the aspect ratio, portrait ones
  // their width, and min never upscales: 3840x2160 becomes 1280x720, 1080x1920 becomes 720x1280.
  std::string filter = fmt::format("scale='if(gte(iw,ih),-2,min({0},iw))':'if(gte(iw,ih),min({0},ih),-2)'", kShortSide);
  // Sources above 60.5 fps are brought down to 60.
  if (job.probe.fps && *job.probe.fps > 60.5) filter += ",fps=60";
  filter += software ? ",format=yuv420p" : ",format=nv12";
  long gop = 60;
  // One key frame per second of the output: 29.97 fps gives a group of 30, more than 60 fps gives
  // 60, and an unknown rate keeps 60.
  if (job.probe.fps && std::isfinite(*job.probe.fps)) gop = std::max(1L, std::lround(std::min(*job.probe.fps, 60.0)));

  // -y lets a rerun write over the part left by a failed first attempt.
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
  if (software) a.insert(a.end(), {"-threads", "2"});
  a.insert(a.end(), {"-i", text_of(job.source), "-copyts", "-start_at_zero", "-map", "0:v:0", "-map", "0:a:0?", "-vf",
                     filter, "-c:v", encoder});
  // The encoder's own rate arguments at medium quality and 6000 kbps.
  for (auto& e : recorder::encoder_args(encoder, recorder_settings::Quality::Medium, kProxyKbps)) a.push_back(std::move(e));
  if (software) a.insert(a.end(), {"-threads", "2", "-filter_threads", "1"});
  a.insert(a.end(), {"-g", std::to_string(gop), "-force_key_frames", "expr:gte(t,n_forced*1)"});
  // These encoder-specific flags make the forced key frames IDR frames.
  if (encoder == "h264_nvenc") a.insert(a.end(), {"-forced-idr", "1"});
  if (encoder == "h264_qsv") a.insert(a.end(), {"-idr_interval", "0", "-forced_idr", "1"});
  // -progress writes "key=value" lines to stdout, which run reads for out_time_us.
  a.insert(a.end(), {"-c:a", "aac", "-b:a", "128k", "-ac", "2", "-movflags", "+faststart", "-progress", "pipe:1",
                     "-nostats", "-f", "mp4", text_of(output)});
  return a;
}

namespace {

stdx::unexpected<RunError> run_failed(std::string text) {
  return stdx::unexpected(RunError{RunError::Kind::Failed, std::move(text)});
}

}  // namespace

RunOutcome run(shell::App& app, const Job& job, const fs::path& ffmpeg, const std::string& encoder,
               const fs::path& output, const std::shared_ptr<ChildSlot>& slot) {
  auto& px = app.state<Proxies>();
  base::Command c(ffmpeg, run_args(job, encoder, output));
  c.capture_stdout = true;
  c.capture_stderr = false;
  auto spawned = base::Child::spawn(c);
  // A process that cannot start becomes a Failed outcome with the system's text.
  if (!spawned) return run_failed(spawned.error());
  // The pipe stays open while the child sits in the slot: only this thread ever takes it out again, and a kill
  // reaps the process without closing its output.
  const int out = spawned->stdout_fd();
  {
    std::lock_guard lock(slot->mu);
    slot->child = std::move(*spawned);
  }
  // A cancel that came before the process was in the slot found nothing to kill.
  if (is_cancelled(px, job.key)) kill_in(*slot);

  // Preparing at 0 once the process is in place, before any progress line.
  publish(app, {job.key, ProxyState::Preparing, 0.0, std::nullopt});
  auto last = Clock::now();
  bool interrupted = false;
  std::string pending;
  char buf[8192];
  auto on_line = [&](std::string_view raw) {
    auto line = trim(raw);
    if (!line.starts_with("out_time_us=")) return;
    auto value = parse_f64(line.substr(12));
    // A source with no probed duration gets no progress and no recording check either, since both
    // come after this test.
    if (!value || !(*value >= 0) || !job.probe.duration) return;
    // A hardware encode is stopped once a recording starts; Interrupted makes the worker redo the
    // job with the software encoder.
    if (encoder != kSoftware && recorder::is_recording(app)) {
      kill_in(*slot);
      interrupted = true;
      return;
    }
    double duration = *job.probe.duration;
    // Progress is sent at most once per px.progress_every.
    if (Clock::now() - last >= px.progress_every && duration > 0) {
      // out_time_us=30000000 with a 120 s duration gives 0.25; the cap of 0.99 leaves 1.0 to the
      // worker's Ready.
      double progress = std::clamp((*value / 1'000'000.0) / duration, 0.0, 0.99);
      publish(app, {job.key, ProxyState::Preparing, progress, std::nullopt});
      last = Clock::now();
    }
  };
  while (!interrupted) {
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The loop ends at end of output, which comes when the process exits or is killed.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (auto nl = pending.find('\n'); nl != std::string::npos && !interrupted; nl = pending.find('\n', start)) {
      on_line(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    // Consumed lines are dropped and a partial last line waits for the next read.
    pending.erase(0, start);
  }

  std::optional<base::Child> child;
  {
    std::lock_guard lock(slot->mu);
    // Taken out under the lock, so later kills find no child to signal.
    child = std::move(slot->child);
    slot->child.reset();
  }
  base::Output status = child ? child->wait() : base::Output{};
  // A killed process also fails, so the interruption is reported before the exit status is looked
  // at.
  if (interrupted) return stdx::unexpected(RunError{RunError::Kind::Interrupted, {}});
  if (!status.success()) return run_failed("ffmpeg failed");
  return {};
}

void work(shell::App& app) {
  auto& px = app.state<Proxies>();
  for (;;) {
    {
      std::unique_lock lock(px.mu);
      // Waits for a job, then releases the lock before publishing anything.
      px.cv.wait(lock, [&] { return !px.inner.queue.empty(); });
    }
    std::vector<std::string> unmarked;
    {
      std::lock_guard lock(px.mu);
      for (const auto& job : px.inner.queue) {
        auto it = px.inner.statuses.find(job.key);
        // Jobs whose stored state is not Queued, such as a paused job put back, are announced as
        // Queued again.
        if (it == px.inner.statuses.end() || it->second.state != ProxyState::Queued) unmarked.push_back(job.key);
      }
    }
    for (const auto& key : unmarked) publish(app, {key, ProxyState::Queued, 0.0, std::nullopt});

    Job job;
    auto slot = std::make_shared<ChildSlot>();
    {
      std::lock_guard lock(px.mu);
      // A cancel may have emptied the queue between the locks, so the loop starts over.
      if (px.inner.queue.empty()) continue;
      job = std::move(px.inner.queue.front());
      px.inner.queue.pop_front();
      // Made current together with its slot before the run, so a cancel from now on finds and
      // marks it.
      px.inner.current = std::make_pair(job.key, slot);
    }

    const auto ffmpeg = recorder::ffmpeg_path();
    RunOutcome outcome;
    std::string encoder;
    // While a recording runs only the software encoder is used.
    if (recorder::is_recording(app)) {
      encoder = kSoftware;
    } else if (auto picked = recorder::pick_encoder(ffmpeg)) {
      encoder = *picked;
    } else {
      // Without an encoder no output folder is made and the job fails.
      outcome = run_failed(picked.error());
    }
    // The encoder writes only inside a private folder made for this job, so nothing planted at the part name
    // or the target redirects its output; the finished file then takes the target's name without replacing.
    std::optional<base::ChildOutput> output;
    if (!encoder.empty()) {
      if (auto made = base::ChildOutput::make(job.target.parent_path(), part_for(job.target).filename())) {
        output.emplace(std::move(*made));
      } else {
        outcome = run_failed(made.error());
      }
    }
    if (output) {
      const auto& part = output->path();
      outcome = run(app, job, ffmpeg, encoder, part, slot);
      // A hardware run that failed or was interrupted is redone with software into the same part,
      // unless it was paused or cancelled.
      if (!outcome && encoder != kSoftware && outcome.error().kind != RunError::Kind::Paused &&
          !is_cancelled(px, job.key)) {
        base::diag(outcome.error().kind == RunError::Kind::Interrupted
                       ? fmt::format("studio proxy: recording began, going on with {}", kSoftware)
                       : fmt::format("studio proxy: {} failed, trying {}", encoder, kSoftware));
        outcome = run(app, job, ffmpeg, std::string(kSoftware), part, slot);
      }
      // A run that finished after a cancel is not placed.
      if (outcome && is_cancelled(px, job.key)) {
        outcome = run_failed("cancelled");
      } else if (outcome) {
        if (auto placed = output->place(job.target); !placed) outcome = run_failed(placed.error());
      }
      // The private folder goes with whatever part is left in it.
      output.reset();
    }

    bool cancelled = false;
    bool paused = false;
    {
      std::lock_guard lock(px.mu);
      px.inner.current.reset();
      cancelled = px.inner.cancelled.erase(job.key) > 0;
      // A paused job goes back to the front of the queue, keeping its place, and skips eviction.
      if (!cancelled && !outcome && outcome.error().kind == RunError::Kind::Paused) {
        px.inner.queue.push_front(job);
        paused = true;
      }
    }
    if (paused) {
      base::diag("studio proxy: a game started, copies wait for it to close");
      publish(app, {job.key, ProxyState::Paused, 0.0, std::nullopt});
      continue;
    }
    if (cancelled) {
      publish(app, {job.key, ProxyState::Cancelled, 0.0, std::nullopt});
    } else if (outcome) {
      publish(app, {job.key, ProxyState::Ready, 1.0, text_of(job.target)});
    } else {
      publish(app, {job.key, ProxyState::Failed, 0.0, std::nullopt});
    }
    // Runs after current is reset, so parts and leftover folders can go too.
    evict(app);
  }
}

// --- probe ---

std::optional<Probe> parse_probe(std::string_view stderr_text) {
  std::string text = base::lossy_utf8(stderr_text);
  auto lines = split(text, "\n");
  Probe p;
  for (auto raw : lines) {
    auto line = trim(raw);
    // Only the first "Duration:" line counts: "Duration: 00:01:30.50, start: 0" gives 0·3600 +
    // 1·60 + 30.5 = 90.5 s; "N/A" fails to parse and leaves no duration.
    if (!line.starts_with("Duration: ")) continue;
    auto rest = line.substr(10);
    rest = trim(rest.substr(0, rest.find(',')));
    auto parts = split(rest, ":");
    if (parts.size() >= 3) {
      auto h = parse_f64(parts[0]), m = parse_f64(parts[1]), s = parse_f64(parts[2]);
      if (h && m && s) p.duration = *h * 3600 + *m * 60 + *s;
    }
    break;
  }
  // Points into lines, whose views into text stay valid for the rest of the function.
  const std::string_view* stream = nullptr;
  for (const auto& raw : lines) {
    if (raw.find("Stream #") != std::string_view::npos && raw.find("Video:") != std::string_view::npos) {
      stream = &raw;
      break;
    }
  }
  if (stream == nullptr) return std::nullopt;
  for (auto piece_raw : split(*stream, ", ")) {
    auto piece = trim(piece_raw);
    auto word = piece.substr(0, piece.find_first_of(" \t\r\n\f\v"));
    // The first piece whose first word parses as "<w>x<h>" sets the size: "1920x1080 [SAR 1:1 DAR
    // 16:9]" gives 1920 and 1080.
    if (auto x = word.find('x'); x != std::string_view::npos && p.width == 0) {
      auto w = parse_u32(word.substr(0, x)), h = parse_u32(word.substr(x + 1));
      if (w && h) {
        p.width = *w;
        p.height = *h;
      }
    }
    if (piece.size() < 4) continue;
    // A "fps" piece always sets the rate; "tbr" only fills it in when no rate is set yet.
    if (piece.ends_with(" fps")) {
      p.fps = parse_f64(trim(piece.substr(0, piece.size() - 4)));
    } else if (!p.fps && piece.ends_with(" tbr")) {
      p.fps = parse_f64(trim(piece.substr(0, piece.size() - 4)));
    }
  }
  // No video stream or no size means no probe, which prepare treats as not needing a proxy.
  if (p.width == 0 || p.height == 0) return std::nullopt;
  return p;
}

std::optional<Probe> probe(const fs::path& source) {
  base::Command c(recorder::ffmpeg_path(), {"-hide_banner", "-nostdin", "-i", text_of(source)});
  c.capture_stdout = false;
  // Output is capped at 1 MiB; the description is read from stderr.
  auto out = base::run(c, kProbeTimeout, 1u << 20);
  if (!out) return std::nullopt;
  return parse_probe(out->err);
}

// --- cache trimming ---

std::vector<fs::path> eviction_plan(std::vector<Cached> cached, const std::set<fs::path>& keep, std::uint64_t bound) {
  std::uint64_t total = 0;
  for (const auto& c : cached) total += c.size;
  // Oldest mtime first, ties in the given order.
  std::stable_sort(cached.begin(), cached.end(), [](const Cached& a, const Cached& b) { return a.mtime_secs < b.mtime_secs; });
  std::vector<fs::path> marked;
  for (const auto& c : cached) {
    // Stops once the total fits: with a 10 GB bound and three unkept 4 GB proxies, only the oldest
    // goes (12 → 8 GB).
    if (total <= bound) break;
    // Kept proxies count in the total but are never marked, so the total can stay above the bound.
    if (keep.contains(c.path)) continue;
    marked.push_back(c.path);
    // min keeps the total from wrapping below zero.
    total -= std::min(total, c.size);
  }
  return marked;
}

void evict(shell::App& app) {
  auto dir = proxy_folder(app);
  if (!dir) return;
  auto& px = app.state<Proxies>();
  std::set<fs::path> kept;
  bool running = false;
  {
    std::lock_guard lock(px.mu);
    kept = px.inner.keep;
    // A snapshot: a job may start after it, which the check under the lock below catches.
    running = px.inner.current.has_value();
  }
  auto names = dir->names();
  if (!names) return;
  // Inside a private output folder only the encoder's part file is ours.
  const auto part_file = [](std::string_view n) { return proxy_name(n, ".part"); };
  std::vector<Cached> cached;
  for (const auto& name : *names) {
    auto st = dir->entry(name);
    if (!st) continue;
    const bool part = S_ISREG(st->st_mode) && proxy_name(name, ".part");
    const bool leftover = S_ISDIR(st->st_mode) && output_folder_name(name);
    if (part || leftover) {
      // Leftovers are never touched while a job runs.
      if (running) continue;
      // Checked again under the lock at the moment of removal: a job that started since the snapshot may be
      // writing this very file.
      std::lock_guard lock(px.mu);
      if (px.inner.current) continue;
      if (part) (void)dir->remove_file(name);
      else (void)dir->remove_folder(name, part_file);
    } else if (S_ISREG(st->st_mode) && proxy_name(name, ".mp4")) {
      // Only regular files with proxy names enter the plan; any other entry in the folder is left
      // alone.
      cached.push_back({dir->path() / name, static_cast<std::uint64_t>(st->st_size),
                        st->st_mtime < 0 ? 0 : static_cast<std::uint64_t>(st->st_mtime)});
    }
  }
  // Removed by name inside the opened folder; removal errors are ignored.
  for (const auto& victim : eviction_plan(std::move(cached), kept, px.cache_bound))
    (void)dir->remove_file(victim.filename().native());
}

}  // namespace studio_proxy
