#include "audio/audio.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/diag.hpp"
#include "base/result.hpp"
#include "platform/sound.hpp"
#include "platform/stream_socket.hpp"
#include "shell/runtime.hpp"

namespace audio {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReportWait = 5s;
constexpr auto kStopPoll = 50ms;
constexpr auto kAcceptPoll = 20ms;
constexpr auto kIdlePoll = 2ms;
constexpr auto kReopenEvery = 1s;
constexpr std::uint64_t kMinPacket = 1024;
// Five seconds of 5 ms packets.
constexpr std::uint32_t kInputQueuePackets = 1000;
// What a source that has no device yet announces to the encoder; the device is asked for the same when it opens.
constexpr std::uint32_t kStandbyRate = 48000;
constexpr std::uint16_t kStandbyChannels = 2;

struct Format {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

}  // namespace

struct StartInstant {
  void set(Clock::time_point at) {
    std::lock_guard lock(mu);
    instant = at;
  }
  std::optional<Clock::time_point> get() {
    std::lock_guard lock(mu);
    return instant;
  }

 private:
  std::mutex mu;
  std::optional<Clock::time_point> instant;
};

namespace {

// The capture thread's one report: the device's format once its stream runs, or why it does not.
struct Report {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<Format>> value;
  bool ended = false;

  void send(base::Result<Format> v) {
    std::lock_guard lock(mu);
    if (!value) value = std::move(v);
    cv.notify_all();
  }
  void end() {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
};

bool stopping(const StopFlag& stop, const StopFlag& abandon) { return stop->load() || abandon->load(); }

template <class T>
base::Result<std::unique_ptr<platform::SoundStream>> build(platform::SoundDevice& device,
                                                           const platform::StreamConfig& config,
                                                           std::shared_ptr<Captured> captured) {
  // Two seconds of samples; the product 2 x rate is taken whole before the channels multiply it.
  const std::size_t max_samples = static_cast<std::size_t>(2ull * config.rate) * config.channels;
  platform::InputCallback<T> data = [captured, max_samples, rate = config.rate, channels = config.channels](
                                        std::span<const T> block, platform::CaptureTime sounded) {
    append(*captured, block.data(), block.size(), max_samples, sounded, rate, channels);
  };
  return device.build_input(config, std::move(data),
                            [](const std::string& error) { base::diag("audio: stream error: " + error); });
}

struct Running {
  std::unique_ptr<platform::SoundDevice> device;
  std::unique_ptr<platform::SoundStream> stream;
  Format format;
};

// Opens the kind's default device in its own rate and channels, or in `fixed` ones: a source whose stream the
// encoder already reads keeps its format when its device is opened again.
base::Result<Running> open_device(Kind kind, const std::shared_ptr<Captured>& captured,
                                  std::optional<Format> fixed = std::nullopt) {
  auto host = platform::sound_host();
  VEL_TRY(auto device, kind == Kind::Game ? host->default_output() : host->default_input());
  if (!device) return base::fail(kind == Kind::Game ? "no output device" : "no microphone");
  VEL_TRY(auto config, device->default_config());
  if (fixed) {
    config.rate = fixed->rate;
    config.channels = fixed->channels;
  }
  if (config.channels == 0) return base::fail("the device has no channels");
  if (config.rate == 0) return base::fail("the device has no sample rate");
  {
    const auto block = std::chrono::duration<double>(platform::record_delivery().block).count();
    std::lock_guard lock(captured->mu);
    captured->delivery = static_cast<std::size_t>(block * config.rate) * config.channels;
  }

  base::Result<std::unique_ptr<platform::SoundStream>> stream = base::fail("");
  using platform::SampleFormat;
  switch (config.format) {
    case SampleFormat::F64: stream = build<double>(*device, config, captured); break;
    case SampleFormat::F32: stream = build<float>(*device, config, captured); break;
    case SampleFormat::I32: stream = build<std::int32_t>(*device, config, captured); break;
    case SampleFormat::I16: stream = build<std::int16_t>(*device, config, captured); break;
    case SampleFormat::U16: stream = build<std::uint16_t>(*device, config, captured); break;
    default:
      return base::fail(fmt::format("unsupported sample format {}", platform::format_name(config.format)));
  }
  if (!stream) return base::fail(stream.error());
  VEL_TRYV((*stream)->play());
  return Running{std::move(device), std::move(*stream), Format{config.rate, config.channels}};
}

// Holds the device stream from its start until the capture stops or this source is abandoned. A stream that ends
// (the device or the sound server went away) is opened again once a second meanwhile; the pacing serves silence
// until then. One that ended for a new default device (chosen, or left when the old one was unplugged) is opened
// again at once: that device is there already. Started with `fixed`, the source has no device yet and looks for one
// the same way.
void capture_thread(Kind kind, bool /*call_voices: no separate call sound on this platform*/,
                    std::optional<Format> fixed, std::shared_ptr<Captured> captured, StopFlag stop,
                    StopFlag abandon, std::shared_ptr<Report> report) {
  struct EndGuard {
    Report& r;
    Captured& c;
    ~EndGuard() {
      c.live = false;
      r.end();
    }
  } guard{*report, *captured};
  std::optional<Running> running;
  Format format;
  if (fixed) {
    format = *fixed;
    captured->live = false;
  } else {
    auto opened = open_device(kind, captured);
    if (!opened) {
      report->send(base::fail(opened.error()));
      return;
    }
    format = opened->format;
    running = std::move(*opened);
  }
  report->send(format);
  auto next_open = Clock::now() + kReopenEvery;
  while (!stopping(stop, abandon)) {
    std::this_thread::sleep_for(kStopPoll);
    if (running && running->stream->ended()) {
      const bool replaced = running->stream->replaced();
      running.reset();
      captured->live = false;
      base::diag(fmt::format("audio: {} sound ended; silence until it returns", kind_name(kind)));
      next_open = replaced ? Clock::now() : Clock::now() + kReopenEvery;
    }
    if (!running && Clock::now() >= next_open && !stopping(stop, abandon)) {
      auto opened = open_device(kind, captured, format);
      if (opened) {
        running = std::move(*opened);
        captured->live = true;
        base::diag(fmt::format("audio: {} sound is back", kind_name(kind)));
      }
      next_open = Clock::now() + kReopenEvery;
    }
  }
  running.reset();  // the device stops here
}

// The samples as little-endian 32-bit floats.
void encode(const std::vector<float>& samples, std::vector<std::byte>& out) {
  out.resize(samples.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), samples.data(), out.size());
  } else {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
      for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::byte>((bits >> (8 * b)) & 0xffu);
    }
  }
}

// Frames from `start` to `t` at `rate`, negative for an earlier `t`.
std::int64_t frames_between(Clock::time_point start, Clock::time_point t, std::uint32_t rate) {
  return std::llround(std::chrono::duration<double>(t - start).count() * rate);
}

// Serves the queue to the encoder's one connection: each frame at its place on the common timeline.
void pacer_thread(std::shared_ptr<platform::PrivateListener> listener, std::shared_ptr<Captured> captured,
                  Format format, std::shared_ptr<StartInstant> start_instant, StopFlag stop,
                  std::chrono::milliseconds connect_wait) {
  const auto began = Clock::now();
  std::optional<platform::StreamConnection> connection;
  for (;;) {
    connection = listener->try_accept();
    if (connection) break;
    if (Clock::now() - began >= connect_wait || stop->load()) {
      base::diag("audio: ffmpeg never connected");
      return;
    }
    std::this_thread::sleep_for(kAcceptPoll);
  }
  listener.reset();

  const auto header = wav_header(format.rate, format.channels);
  if (!connection->write_all(std::as_bytes(std::span(header)))) return;

  const auto start = start_instant->get().value_or(Clock::now());
  if (stop->load()) return;
  const std::size_t ch = format.channels;
  std::uint64_t sent = 0;
  bool flowing = false;  // the stream ends with the device's own sound, not silence
  std::vector<float> out;
  std::vector<std::byte> bytes;
  for (;;) {
    const auto due = static_cast<std::uint64_t>(std::max<std::int64_t>(0, frames_between(start, Clock::now(),
                                                                                         format.rate)));
    out.clear();
    PaceStep step;
    {
      std::lock_guard lock(captured->mu);
      auto& q = captured->queue;
      const std::uint64_t queued = q.size() / ch;
      if (queued > 0 && captured->head) {
        step = align(frames_between(start, *captured->head, format.rate) - static_cast<std::int64_t>(sent), queued,
                     format.rate, flowing);
      } else {
        step = pace(due, sent, queued, std::max(captured->last_delivery, captured->delivery) / ch, format.rate);
      }
      out.assign(static_cast<std::size_t>(step.silence) * ch, 0.0f);
      q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(step.trim * ch));
      // Whole frames only, so the stream never falls out of step with its channels.
      const std::size_t take = step.hold ? 0 : q.size() / ch * ch;
      if (take > 0)
        flowing = true;
      else if (step.silence > 0)
        flowing = false;
      out.insert(out.end(), q.begin(), q.begin() + static_cast<std::ptrdiff_t>(take));
      q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(take));
      if (q.empty())
        captured->head.reset();
      else
        *captured->head += frames_duration(step.trim + take / ch, format.rate);
    }
    if (out.empty()) {
      std::this_thread::sleep_for(kIdlePoll);
      if (stop->load()) return;
      continue;
    }
    stretch(out, static_cast<std::size_t>(step.silence), ch, step.stretch);
    encode(out, bytes);
    if (!connection->write_all(bytes)) return;
    sent += out.size() / ch;
    if (stop->load()) return;
  }
}

struct Started {
  Source source;
  std::shared_ptr<Captured> captured;
};

// With `fixed`, the source starts without its device, as silence in that format.
std::optional<Started> start_source(Kind kind, bool call_voices, const StopFlag& stop,
                                    const std::shared_ptr<StartInstant>& start_instant, const Timings& timings,
                                    std::optional<Format> fixed = std::nullopt) {
  auto captured = std::make_shared<Captured>();
  auto report = std::make_shared<Report>();
  // Set when this source is given up, so its capture thread lets the device go even while the others run on.
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  auto give_up = [&](const std::string& error) -> std::optional<Started> {
    abandon->store(true);
    base::diag(fmt::format("audio: no {} sound: {}", kind_name(kind), error));
    return std::nullopt;
  };

  if (!shell::spawn_detached("audio", [kind, call_voices, fixed, captured, stop, abandon, report] {
        capture_thread(kind, call_voices, fixed, captured, stop, abandon, report);
      }))
    return give_up("the capture thread did not start");

  std::optional<base::Result<Format>> value;
  {
    std::unique_lock lock(report->mu);
    report->cv.wait_for(lock, kReportWait, [&] { return report->value.has_value() || report->ended; });
    value = report->value;
  }
  if (!value) return give_up("device did not start");
  if (!*value) return give_up(value->error());
  const Format format = **value;

  auto listener = platform::PrivateListener::open(kind_name(kind));
  if (!listener) return give_up(listener.error());
  Source source{format.rate, format.channels, listener->path(), kind};
  auto shared_listener = std::make_shared<platform::PrivateListener>(std::move(*listener));
  if (!shell::spawn_detached("audio", [shared_listener, captured, format, start_instant, stop,
                                       connect_wait = timings.connect_wait] {
        pacer_thread(shared_listener, captured, format, start_instant, stop, connect_wait);
      }))
    return give_up("the pacing thread did not start");
  return Started{std::move(source), std::move(captured)};
}

}  // namespace

const char* kind_name(Kind kind) { return kind == Kind::Game ? "game" : "microphone"; }

std::unique_ptr<AudioCapture> AudioCapture::start(bool game_audio, bool microphone, bool call_voices,
                                                  std::optional<std::chrono::steady_clock::time_point> start_instant,
                                                  bool hold_inputs, const Timings& timings) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto common_start = std::make_shared<StartInstant>();
  if (start_instant) common_start->set(*start_instant);
  std::vector<Source> sources;
  std::vector<std::shared_ptr<Captured>> buffers;
  auto keep = [&](std::optional<Started> s) {
    if (!s) return;
    sources.push_back(std::move(s->source));
    buffers.push_back(std::move(s->captured));
  };
  if (game_audio) keep(start_source(Kind::Game, call_voices, stop, common_start, timings));
  if (microphone) keep(start_source(Kind::Microphone, call_voices, stop, common_start, timings));
  // Without any sound input the encoder would write footage without a sound track, and a clip joined from such a
  // part and later ones with sound would lose the sound of them all: silent inputs keep the layout, and they take
  // up the devices when these appear.
  if (sources.empty() && hold_inputs) {
    const Format standby{kStandbyRate, kStandbyChannels};
    if (game_audio) keep(start_source(Kind::Game, call_voices, stop, common_start, timings, standby));
    if (microphone) keep(start_source(Kind::Microphone, call_voices, stop, common_start, timings, standby));
  }
  if (sources.empty()) {
    // A device that answered late must not be held open by nobody.
    stop->store(true);
    return nullptr;
  }
  auto capture = std::make_unique<AudioCapture>(std::move(sources), std::move(stop), std::move(buffers));
  capture->start_ = std::move(common_start);
  return capture;
}

AudioCapture::AudioCapture(std::vector<Source> sources, StopFlag stop, std::vector<std::shared_ptr<Captured>> buffers)
    : sources_(std::move(sources)),
      stop_(std::move(stop)),
      buffers_(std::move(buffers)),
      start_(std::make_shared<StartInstant>()) {}

void AudioCapture::begin_at(std::chrono::steady_clock::time_point instant) { start_->set(instant); }

AudioCapture::~AudioCapture() {
  if (stop_) stop_->store(true);
}

std::vector<std::string> AudioCapture::input_args() const { return audio::input_args(sources_); }

std::string AudioCapture::filter(std::size_t first_input) const { return audio::filter(sources_.size(), first_input); }

std::vector<std::string> AudioCapture::sources() const {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < sources_.size(); ++i)
    if (i >= buffers_.size() || buffers_[i]->live) names.emplace_back(kind_name(sources_[i].kind));
  return names;
}

std::vector<std::string> input_args(const std::vector<Source>& sources) {
  std::vector<std::string> args;
  for (const auto& s : sources) {
    // 5 ms of frames, but never below the smallest packet the encoder's WAV reader accepts: it refuses to open
    // the input otherwise, and the whole recording with it (a mono microphone at 48000 Hz gives only 960 bytes).
    const std::uint64_t packet =
        std::max<std::uint64_t>(std::max<std::uint64_t>(s.sample_rate / 200, 1) * s.channels * 4, kMinPacket);
    std::string address;
    if (const auto* tcp = std::get_if<TcpPort>(&s.endpoint)) {
      address = fmt::format("tcp://127.0.0.1:{}", tcp->port);
    } else {
      address = "unix:" + std::get<std::filesystem::path>(s.endpoint).native();
    }
    // The encoder reads each input on a thread of its own into a queue; at its default of eight packets (40 ms) a
    // main loop slowed by a busy processor stops reading the socket, and the sound capture's queue then overflows.
    // Seconds of packets let it read late instead.
    args.insert(args.end(), {"-thread_queue_size", std::to_string(kInputQueuePackets), "-f", "wav", "-max_size",
                             std::to_string(packet), "-i", std::move(address)});
  }
  return args;
}

std::string filter(std::size_t count, std::size_t first_input) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += fmt::format("[{}:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a{}];",
                        first_input + i, i);
  if (count == 1) return text + "[a0]anull[a]";
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("[a{}]", i);
  return text + fmt::format("amix=inputs={}:duration=longest:normalize=0[a]", count);
}

std::array<std::uint8_t, 44> wav_header(std::uint32_t rate, std::uint16_t channels) {
  std::array<std::uint8_t, 44> h{};
  std::size_t at = 0;
  auto text = [&](const char* s) {
    std::memcpy(h.data() + at, s, 4);
    at += 4;
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at++] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  auto u16 = [&](std::uint16_t v) {
    h[at++] = static_cast<std::uint8_t>(v);
    h[at++] = static_cast<std::uint8_t>(v >> 8);
  };
  text("RIFF");
  u32(0xFFFFFFFFu);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(3);
  u16(channels);
  u32(rate);
  u32(static_cast<std::uint32_t>(std::uint64_t{rate} * channels * 4));
  u16(static_cast<std::uint16_t>(channels * 4));
  u16(32);
  text("data");
  u32(0xFFFFFFFFu);
  return h;
}

PaceStep align(std::int64_t offset, std::uint64_t queued, std::uint32_t rate, bool flowing) {
  const std::int64_t step_beyond = flowing ? std::int64_t{rate} * 15 / 1000 : 0;  // 15 ms
  const std::int64_t close = std::int64_t{rate} * 3 / 1000;                       // 3 ms
  const std::int64_t most_silence = std::int64_t{rate} * kMostSilenceSeconds;
  PaceStep step;
  if (offset > most_silence) {
    step.silence = static_cast<std::uint64_t>(most_silence);
    step.hold = true;
  } else if (offset > step_beyond) {
    step.silence = static_cast<std::uint64_t>(offset);
  } else if (offset < -step_beyond) {
    step.trim = std::min(static_cast<std::uint64_t>(-offset), queued);
  } else if (offset > close || offset < -close) {
    const auto most = static_cast<std::int64_t>(queued / 500);
    const std::int64_t n = std::min(std::abs(offset) - close, most);
    step.stretch = offset > 0 ? n : -n;
  }
  return step;
}

void stretch(std::vector<float>& samples, std::size_t from, std::size_t channels, std::int64_t stretch) {
  const std::size_t frames = samples.size() / channels;
  if (stretch == 0 || from >= frames) return;
  const std::size_t span = frames - from;
  const auto n = static_cast<std::size_t>(std::abs(stretch));
  if (stretch < 0 && n >= span) return;
  std::vector<float> out(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(from * channels));
  out.reserve(samples.size() + (stretch > 0 ? n * channels : 0));
  // The k-th change falls in the middle of the k-th of n equal stretches of the span.
  std::size_t next_change = 0, done = 0;
  auto change_at = [&](std::size_t k) { return (2 * k + 1) * span / (2 * n); };
  next_change = change_at(0);
  for (std::size_t f = 0; f < span; ++f) {
    const auto* frame = samples.data() + (from + f) * channels;
    const bool change = done < n && f == next_change;
    if (change) next_change = change_at(++done);
    if (change && stretch < 0) continue;  // left out
    out.insert(out.end(), frame, frame + channels);
    if (change && stretch > 0) out.insert(out.end(), frame, frame + channels);  // repeated
  }
  samples = std::move(out);
}

PaceStep pace(std::uint64_t due, std::uint64_t sent, std::uint64_t queued, std::uint64_t last, std::uint32_t rate) {
  const std::uint64_t slack = std::uint64_t{rate} * 4 / 100;   // 40 ms
  const std::uint64_t ahead = std::uint64_t{rate} * 2 / 100;   // 20 ms
  const std::uint64_t behind = std::max(slack, 2 * last);
  const std::uint64_t have = sent + queued;
  PaceStep step;
  // Silence goes out in steps of at least 20 ms, not a few frames at every turn.
  if (have + behind + ahead < due) {
    step.silence = std::min<std::uint64_t>(due - have - behind, std::uint64_t{rate} * kMostSilenceSeconds);
  } else if (have > due + ahead) {
    step.trim = std::min(have - due, queued);
  }
  return step;
}

}  // namespace audio
