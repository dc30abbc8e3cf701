// Starting a recording: the capture encoder's command line, the child with its error-output reader, and stopping it.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/diag.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "recorder/internal.hpp"
#include "recorder_settings/recorder_settings.hpp"

namespace recorder {

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kStartMinimum = 3 * kGiB;

// Reads the encoder's error output line by line and keeps the last non-blank line in `tail`. Owns `fd`.
void read_stderr(int fd, std::shared_ptr<StderrTail> tail) {
  std::string pending;
  char buf[8192];
  auto take_line = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool blank = std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    if (blank) return;
    std::lock_guard lock(tail->mu);
    tail->line = base::lossy_utf8(line);
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      take_line(pending.substr(start, nl - start));
    pending.erase(0, start);
    // A line without end that grows without bound is kept only in its last part.
    if (pending.size() > (1u << 16)) pending.erase(0, pending.size() - (1u << 16));
  }
  if (!pending.empty()) take_line(pending);
  ::close(fd);
}

std::string scale_text(bool hardware, std::uint32_t target) {
  if (hardware) {
    if (target == 0) return "hwupload,scale_vt=w='trunc(min(1920,iw)/2)*2':h=-2,hwdownload";
    return fmt::format("hwupload,scale_vt=w='trunc(min(min(1920,iw),{}*iw/ih)/2)*2':h=-2,hwdownload", target);
  }
  if (target == 0) return "scale='min(1920,iw)':-2";
  return fmt::format("scale='min(1920,iw)':-2,scale=-2:'min({},ih)'", target);
}

bool hardware_path(const CaptureConfig& config, const OutputSize& size) {
  return config.encoder == "h264_videotoolbox" && config.monitor &&
         (config.monitor->width != size.width || config.monitor->height != size.height);
}

// Under the lock: the error becomes the recorder's, shown in the status and the menu bar.
template <class Lock>
base::Result<Status> refuse(shell::App& app, Shared& shared, Lock& lock, std::string code) {
  if (!lock.owns_lock()) lock.lock();
  shared.inner.error = code;
  publish(app, shared.inner);
  return base::fail(std::move(code));
}

}  // namespace

OutputSize output_size(const CaptureConfig& config) {
  OutputSize s{1920, 1080, 0};
  if (!config.monitor && config.source == platform::ScreenSource::TestPattern) {
    const platform::PatternSize pattern = platform::test_pattern_size();
    s.width = pattern.width;
    s.height = pattern.height;
  }
  if (config.monitor) {
    s.width = std::max<std::uint32_t>(config.monitor->width, 2);
    s.height = std::max<std::uint32_t>(config.monitor->height, 2);
    s.index = config.monitor->index;
  }
  const std::uint64_t target = config.height;
  if (target != 0 && target < s.height) {
    std::uint64_t w = std::max<std::uint64_t>(target * s.width / s.height, 2);
    s.width = static_cast<std::uint32_t>(w & ~1ull);
    s.height = static_cast<std::uint32_t>(target);
  }
  if (s.width > 1920) {
    s.height = static_cast<std::uint32_t>((static_cast<std::uint64_t>(s.height) * 1920 / s.width) & ~1ull);
    s.width = 1920;
  }
  return s;
}

std::vector<std::string> capture_args(const std::filesystem::path& buffer, const CaptureConfig& config,
                                      const audio::AudioCapture* sound, std::uint64_t first_segment,
                                      std::optional<std::chrono::microseconds> picture_origin) {
  const OutputSize size = output_size(config);
  const bool hw = hardware_path(config, size);
  const std::string format = hw ? "nv12" : config.encoder == "libx264" ? "yuv420p" : "nv12";

  // The rate is made last: a frame the conversion repeats then costs a copy, not another scale, overlay and pixel
  // conversion. Made first, a busy processor made the encoder fall behind the grab, whose queue filled and held the
  // grabs back, and the picture froze for seconds.
  std::string graph = "[0:v]" + scale_text(hw, config.height);
  if (hw) graph += ",format=nv12";
  if (config.watermark_image) graph += watermark::filter(1, size.width, size.height, config.watermark_place);
  graph += fmt::format(",format={},fps={}[v]", format, config.fps);

  const std::uint32_t kbps = capture_bitrate(size.width, size.height, config.fps, config.quality);

  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostats"};
  // Left to itself the encoder starts each input's timeline at that input's first stamp: the picture at its first
  // grab, the sound when it connected, a tenth of a second apart, and the sound plays that much early. Kept as
  // given, the screen's stamps less the origin and the sound's frame count land on one timeline.
  if (picture_origin) args.push_back("-copyts");
  if (hw) args.insert(args.end(), {"-init_hw_device", "videotoolbox=vt", "-filter_hw_device", "vt"});
  std::optional<platform::CaptureArea> area;
  if (config.monitor)
    area = platform::CaptureArea{size.index, config.monitor->width, config.monitor->height, config.origin_x,
                                 config.origin_y};
  if (picture_origin) {
    const auto us = picture_origin->count();
    args.insert(args.end(), {"-itsoffset", fmt::format("{}{}.{:06}", us > 0 ? "-" : "", std::abs(us) / 1000000,
                                                       std::abs(us) % 1000000)});
  }
  for (auto& a : platform::screen_input(config.source, area, config.fps, config.capture_cursor))
    args.push_back(std::move(a));
  if (config.watermark_image) args.insert(args.end(), {"-i", base::lossy_utf8(config.watermark_image->native())});
  args.insert(args.end(), {"-filter_complex", graph});
  if (sound) {
    for (auto& a : sound->input_args()) args.push_back(std::move(a));
    args.insert(args.end(), {"-filter_complex", sound->filter(config.watermark_image ? 2 : 1)});
  }
  args.insert(args.end(), {"-map", "[v]"});
  if (sound) {
    args.insert(args.end(), {"-map", "[a]", "-c:a", "aac", "-b:a", "192k"});
  } else {
    args.push_back("-an");
  }
  args.insert(args.end(), {"-c:v", config.encoder});
  for (auto& a : encoder_args(config.encoder, config.quality, kbps)) args.push_back(std::move(a));
  args.insert(args.end(), {"-g", std::to_string(config.fps), "-f", "segment", "-segment_time", "2", "-segment_wrap",
                           std::to_string(config.segment_wrap)});
  if (first_segment != 0) args.insert(args.end(), {"-segment_start_number", std::to_string(first_segment)});
  // The segments keep the encoder's one clock (no reset per segment): a join lays each part where its stamps put
  // it, which keeps picture and sound in step; parts that each start at zero lose where they began.
  args.insert(args.end(), {"-segment_format", "mpegts", base::lossy_utf8((buffer / "seg_%03d.ts").native())});
  return args;
}

base::Status spawn_capture(const std::filesystem::path& buffer, const CaptureConfig& config, Inner& state) {
  // Sound asked for is always given inputs, silent while no device can be had: every part of the recording then
  // has the same layout, and a join of them keeps the sound of all.
  auto sound = audio::AudioCapture::start(config.game_audio, config.microphone, config.call_voices, std::nullopt,
                                          /*hold_inputs=*/true);
  // The sound's frame 0 and the picture's zero are one instant, taken once the devices are open and just before
  // the encoder starts.
  std::optional<std::chrono::microseconds> picture_origin;
  if (sound) {
    const auto origin = platform::Instant::now();
    picture_origin = platform::frame_clock_at(config.source, origin);
    if (picture_origin) sound->begin_at(origin.steady);
  }
  base::Command command;
  command.program = ffmpeg_path();
  // A restart must not number its segments from 0 again: that would write over the newest footage of the ring
  // while older segments stay.
  command.args = capture_args(buffer, config, sound.get(), next_segment_number(buffer, config.segment_wrap),
                              picture_origin);
  command.stdin_pipe = true;
  command.capture_stdout = false;
  auto child = base::Child::spawn(command);
  if (!child) return base::fail("ffmpegMissing");  // `sound` goes out of scope here, which stops it

  // The reader owns a descriptor of its own, so the child's handle may close its copy at any time.
  auto tail = std::make_shared<StderrTail>();
  int fd = child->stderr_fd() >= 0 ? ::fcntl(child->stderr_fd(), F_DUPFD_CLOEXEC, 0) : -1;
  if (fd >= 0 && !shell::spawn_detached("recorder", [fd, tail] { read_stderr(fd, tail); })) ::close(fd);

  // A capture still held is stopped first; a running encoder is never left without an owner.
  if (state.child) stop_child(state, Timings{});
  state.child = std::move(*child);
  state.sound = std::move(sound);
  state.stderr_tail = std::move(tail);
  state.last_spawn = Clock::now();
  state.last_spawn_wall = std::chrono::system_clock::now();
  return {};
}

void stop_child(Inner& state, const Timings& timings) {
  if (state.child) {
    base::Child child = std::move(*state.child);
    state.child.reset();
    child.write_stdin("q");  // an encoder that has already gone gives an error here, never a signal
    child.close_stdin();
    const auto deadline = Clock::now() + timings.quit_deadline;
    for (;;) {
      if (Clock::now() >= deadline) {
        child.kill();
        break;
      }
      // An encoder already reaped (the supervision saw it end) is not waited for.
      if (!child.running() || child.try_wait()) break;
      std::this_thread::sleep_for(timings.quit_poll);
    }
  }
  state.sound.reset();
  state.last_spawn.reset();
  state.last_spawn_wall.reset();
}

namespace {

// Starts the recording's supervision thread; false when no thread could start.
bool supervise(shell::App& app, const std::shared_ptr<Shared>& shared_ptr, std::uint64_t generation,
               const CaptureConfig& config, const std::filesystem::path& buffer) {
  try {
    shared_ptr->supervisor = std::thread([&app, shared_ptr, generation, config, buffer] {
      base::run_guarded("recorder: the supervision failed",
                        [&] { watch(app, shared_ptr, generation, config, buffer); });
    });
    return true;
  } catch (const std::exception& e) {
    base::diag(std::string("recorder: could not start the supervision: ") + e.what());
    return false;
  }
}

}  // namespace

std::optional<ChosenMonitor> choose_monitor(const platform::DisplayList& listed, const RecorderSettings& settings) {
  std::optional<std::string> primary_name;
  if (listed.primary && *listed.primary < listed.displays.size())
    primary_name = listed.displays[*listed.primary].name;
  const std::vector<MonitorInfo> monitors = recorder_settings::monitors_from(listed.displays, primary_name);
  auto pick = [&]() -> const MonitorInfo* {
    if (settings.monitor) {
      for (const auto& m : monitors)
        if (m.id == *settings.monitor) return &m;
    }
    for (const auto& m : monitors)
      if (m.primary) return &m;
    return monitors.empty() ? nullptr : &monitors.front();
  };
  const MonitorInfo* chosen = pick();
  if (chosen == nullptr) return std::nullopt;
  const platform::Display& display = listed.displays[chosen->index];
  return ChosenMonitor{*chosen, display.x, display.y};
}

std::uint64_t extra_seconds(const RecorderSettings& settings) {
  return settings.auto_clip || settings.auto_clip_dota ? 150 : 0;
}

CaptureConfig capture_config(const RecorderSettings& settings, std::string encoder, platform::ScreenSource source,
                             const std::optional<ChosenMonitor>& monitor,
                             std::optional<std::filesystem::path> watermark_image) {
  CaptureConfig config;
  if (monitor) {
    config.monitor = monitor->monitor;
    config.origin_x = monitor->x;
    config.origin_y = monitor->y;
  }
  config.segment_wrap = std::max<std::uint64_t>((settings.clip_seconds + extra_seconds(settings) + 1) / 2, 1) + 4;
  config.watermark_image = std::move(watermark_image);
  config.encoder = std::move(encoder);
  config.fps = settings.fps;
  config.height = settings.height;
  config.game_audio = settings.game_audio;
  config.microphone = settings.microphone;
  config.call_voices = settings.call_voices_in_clips;
  config.capture_cursor = settings.capture_cursor;
  config.quality = settings.quality;
  config.watermark_place = settings.watermark_place;
  config.source = source;
  return config;
}

base::Result<Status> start(shell::App& app, const std::shared_ptr<Shared>& shared_ptr) {
  Shared& shared = *shared_ptr;
  // Two starts at once (the command and the start on launch) run one after the other; the second finds the first's
  // encoder and answers the status.
  std::lock_guard starting(shared.start_mu);
  std::unique_lock lock(shared.mu);
  if (shared.inner.child) return status_of(shared.inner);
  lock.unlock();

  const platform::ScreenSource source = platform::screen_source();
  if (!shared.timings.permission(source)) return refuse(app, shared, lock, "screenPermissionDenied");

  auto free = free_bytes(app);
  lock.lock();
  shared.inner.free_bytes = free;
  if (free && *free < kStartMinimum) return refuse(app, shared, lock, "diskFull");
  lock.unlock();

  auto encoder = pick_encoder(ffmpeg_path());
  if (!encoder) return refuse(app, shared, lock, encoder.error());

  const RecorderSettings settings = recorder_settings::current(app);

  // One reading of the displays serves the choice and the chosen display's place on the screen.
  std::optional<ChosenMonitor> monitor;
  if (auto listed = platform::displays()) monitor = choose_monitor(*listed, settings);
  std::optional<std::filesystem::path> watermark_image;
  if (settings.watermark) {
    if (auto assets = local_dir(app, "assets")) watermark_image = watermark::install(*assets);
  }
  const CaptureConfig config = capture_config(settings, *encoder, source, monitor, std::move(watermark_image));

  // A save or a long recording's finish may still read the previous recording's buffer: it is emptied only once
  // they are done with it (each is bounded in time).
  lock.lock();
  shared.buffer_free.wait(lock, [&] { return shared.inner.buffer_readers == 0; });
  lock.unlock();
  auto buffer = fresh_buffer(app);
  if (!buffer) {
    base::diag("recorder: could not prepare the buffer: " + buffer.error());
    return refuse(app, shared, lock, "captureFailed");
  }

  lock.lock();
  VEL_TRYV(spawn_capture(*buffer, config, shared.inner));
  Inner& st = shared.inner;
  st.webcam = false;
  st.watermark_corner = config.watermark_image ? std::optional(config.watermark_place) : std::nullopt;
  st.generation += 1;
  st.encoder = *encoder;
  st.started = Clock::now();
  st.clip_seconds = settings.clip_seconds;
  st.extra_seconds = extra_seconds(settings);
  st.restarts.clear();
  st.error.reset();
  publish(app, st);
  shared.wake.notify_all();  // an earlier recording's supervision ends now
  const std::uint64_t generation = st.generation;
  lock.unlock();
  if (shared.supervisor.joinable()) shared.supervisor.join();

  unregister_hotkeys(app);
  HotkeySlots slots = register_keys(app, settings.save_hotkey, settings.session_hotkey);
  lock.lock();
  st.hotkey_unavailable = !slots.save;
  st.session_hotkey_unavailable = !slots.session;
  publish(app, st);
  lock.unlock();

  prepare_auto_clip(app, settings);

  const bool supervised = supervise(app, shared_ptr, generation, config, *buffer);
  if (!supervised) {
    // Without its supervision a recording would go unwatched: stop it rather than leave it unattended.
    lock.lock();
    if (st.generation == generation && st.child) {
      stop_child(st, shared.timings);
      st.started.reset();
      st.error = "captureFailed";
      publish(app, st);
      lock.unlock();
      hold_idle_hotkeys(app);
      return base::fail("captureFailed");
    }
    lock.unlock();
  }

  lock.lock();
  return status_of(st);
}

}  // namespace recorder
