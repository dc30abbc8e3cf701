#pragma once
// Game sound and microphone served to the encoder. Each running source captures its device into a short queue and
// serves the queue to the encoder as an endless WAV stream on one timeline with the picture: the stream's frame n
// is what sounded n / rate after the common start instant, which the picture's stamps count from too. Each delivered
// block is laid where the device's timing says it sounded: missing sound becomes silence, sound the stream has
// already passed is dropped, and a device clock that runs a little fast or slow is followed by a stretch too small
// to hear.
//
// Threads per source: the device's callback (fills the queue), a capture thread (holds the device stream until the
// stop flag or the source's own abandon flag is set, and opens the device again when it went away) and a pacing
// thread (serves the queue). The queue's lock is held only to append or take samples.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace audio {

enum class Kind : std::uint8_t { Game = 0, Microphone = 1 };

// "game" or "microphone".
const char* kind_name(Kind kind);

// Where the encoder reads a source: a loopback TCP port (the form of platforms whose encoder cannot reach a private
// socket) or a Unix socket in a private folder (here).
struct TcpPort {
  std::uint16_t port = 0;
};
using Endpoint = std::variant<TcpPort, std::filesystem::path>;

struct Source {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 1;
  Endpoint endpoint;
  Kind kind = Kind::Game;
};

// The sample queue of one source, shared by the device callback and the pacing thread.
struct Captured {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::deque<float> queue;
  std::optional<Clock::time_point> head;  // when the queue's first frame sounded; set while the queue holds any
  std::size_t last_delivery = 0;  // samples the device's last callback appended
  std::size_t delivery = 0;       // samples the device is asked to hand on at a time, while none came yet
  // Whether the device stream runs now; while it does not, the source serves silence.
  std::atomic<bool> live{true};
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// How long a source's server waits for the encoder to connect before it gives up (the capture itself goes on).
// Injectable so tests need not wait the product's quarter of a minute.
struct Timings {
  std::chrono::milliseconds connect_wait{15000};
};

// The common start instant of a capture's sources, shared with their pacing threads.
struct StartInstant;

// A running set of sound sources, one encoder input each. Its threads end by themselves once the stop flag is set;
// dropping the capture sets it.
class AudioCapture {
 public:
  // Starts the switched-on sources (game, then microphone); none when no source started. `start_instant` puts
  // frame 0 of every source at one common instant (see begin_at); without one, a source's stream begins when the
  // encoder connects.
  // With `hold_inputs`, a switched-on source is never lost to the encoder's layout: when none of them could start
  // (no sound server, say), each is served as silence at 48000 Hz stereo until its device can be opened.
  static std::unique_ptr<AudioCapture> start(bool game_audio, bool microphone, bool call_voices,
                                             std::optional<std::chrono::steady_clock::time_point> start_instant = {},
                                             bool hold_inputs = false, const Timings& timings = {});

  // `buffers`, one per source when given, tell which sources run now.
  AudioCapture(std::vector<Source> sources, StopFlag stop, std::vector<std::shared_ptr<Captured>> buffers = {});
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;
  ~AudioCapture();

  const std::vector<Source>& source_list() const { return sources_; }
  // Sets the common start instant, for a capture whose encoder has not connected yet: the recorder takes it once
  // the devices are open, just before it starts the encoder whose picture counts from the same instant.
  void begin_at(std::chrono::steady_clock::time_point instant);
  // The encoder's input arguments of every running source, in order.
  std::vector<std::string> input_args() const;
  // The sound filter graph (ending in "[a]") for inputs numbered from `first_input`.
  std::string filter(std::size_t first_input) const;
  // "game" and/or "microphone" of the sources whose device runs now, in the order of the inputs.
  std::vector<std::string> sources() const;

 private:
  std::vector<Source> sources_;
  StopFlag stop_;
  std::vector<std::shared_ptr<Captured>> buffers_;
  std::shared_ptr<StartInstant> start_;
};

// The pieces below are pure and shared with the tests.

// The input arguments of `sources`, one "-thread_queue_size <packets> -f wav -max_size <5 ms in bytes, at least 1024>
// -i <address>" group each.
std::vector<std::string> input_args(const std::vector<Source>& sources);
// The filter graph mixing `count` sources whose inputs are numbered from `first_input`.
std::string filter(std::size_t count, std::size_t first_input);
// The 44-byte header of an endless 32-bit float WAV stream.
std::array<std::uint8_t, 44> wav_header(std::uint32_t rate, std::uint16_t channels);

// What one pacing step does, in frames: silence put before the queued samples, and the oldest queued frames dropped.
struct PaceStep {
  std::uint64_t silence = 0;
  std::uint64_t trim = 0;
  // Frames added (repeated) or, when negative, left out, spread evenly over the frames taken.
  std::int64_t stretch = 0;
  // The queued frames stay for a later turn: the silence before them is more than one turn lays.
  bool hold = false;
};
// The most silence one pacing step lays, in seconds: what the queue holds at most. A longer stretch of silence is laid
// over several turns, so no turn takes more memory than the queue can.
constexpr std::uint32_t kMostSilenceSeconds = 2;
// With nothing queued: `due`: frames owed by now since the start; `sent`: frames written; `queued`, `last`: frames
// waiting and frames of the device's last delivery. Silence once the device is behind by more than two deliveries
// (or 40 ms) and 20 ms: a device that went away, or a silent one that delivers nothing. The silence stays those two
// deliveries behind: a delivery comes a whole block after its first frame sounded, and silence laid over the time
// it covers would cut its sound when it comes. At most kMostSilenceSeconds of it at a turn.
PaceStep pace(std::uint64_t due, std::uint64_t sent, std::uint64_t queued, std::uint64_t last, std::uint32_t rate);
// With `queued` frames waiting whose first belongs `offset` frames after the stream's end (negative: the stream has
// passed it already): more than 15 ms off, silence before them or the oldest dropped; 3 to 15 ms off, a stretch of at
// most one frame in 500 of those taken (a device clock off by up to 2000 ppm is followed inaudibly); closer, as
// they are. Unless the device's sound is `flowing` (what the stream ended with was its own), they are laid exactly
// where they belong: after silence a cut is not heard, and a stretch would carry the start's offset for seconds.
// Silence longer than kMostSilenceSeconds is laid in part, and the frames are held for a later turn.
PaceStep align(std::int64_t offset, std::uint64_t queued, std::uint32_t rate, bool flowing = true);
// Applies a stretch to the interleaved `samples` from frame `from` on: repeats or leaves out `stretch` frames at
// even spaces.
void stretch(std::vector<float>& samples, std::size_t from, std::size_t channels, std::int64_t stretch);

// Device samples as 32-bit float.
inline float to_float(float s) { return s; }
inline float to_float(double s) { return static_cast<float>(s); }
inline float to_float(std::int32_t s) { return static_cast<float>(static_cast<double>(s) / 2147483648.0); }
inline float to_float(std::int16_t s) { return static_cast<float>(s) / 32768.0f; }
inline float to_float(std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) / 32768.0f; }

// How long `frames` last at `rate`.
inline std::chrono::steady_clock::duration frames_duration(std::uint64_t frames, std::uint32_t rate) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / rate));
}

// Appends a delivered block whose first frame sounded at `sounded` to the queue of a source of `rate` and
// `channels`, keeping at most two seconds (`max_samples`).
template <class T>
void append(Captured& captured, const T* samples, std::size_t count, std::size_t max_samples,
            std::chrono::steady_clock::time_point sounded, std::uint32_t rate, std::uint16_t channels) {
  // Converted before the lock is taken, so the pacing thread waits only for the copy.
  thread_local std::vector<float> converted;
  converted.resize(count);
  for (std::size_t i = 0; i < count; ++i) converted[i] = to_float(samples[i]);
  std::lock_guard lock(captured.mu);
  if (captured.queue.empty()) captured.head = sounded;
  captured.queue.insert(captured.queue.end(), converted.begin(), converted.end());
  captured.last_delivery = count;
  if (captured.queue.size() > max_samples) {
    const std::size_t drop = (captured.queue.size() - max_samples + channels - 1) / channels * channels;
    captured.queue.erase(captured.queue.begin(), captured.queue.begin() + static_cast<std::ptrdiff_t>(drop));
    *captured.head += frames_duration(drop / channels, rate);
  }
}

}  // namespace audio
