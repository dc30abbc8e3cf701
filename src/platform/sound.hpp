#pragma once
// Sound devices as the recorder and the cues need them: the default output (which can also be captured, giving what
// the speakers play), the default input, typed sample delivery and output streams. The host is chosen at run time:
// PulseAudio here, a fake for tests and benchmarks.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace platform {

// Sample formats a device may report. Streams can be built in the first five; the rest are only reported.
enum class SampleFormat { F32, F64, I16, U16, I32, U8, I8, I24, U32, I64, U64, Other };

// Short name of a format as diagnostics write it ("F32", "U8", ...).
std::string_view format_name(SampleFormat format);

struct StreamConfig {
  std::uint32_t rate = 0;  // frames a second
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// When the first frame of a delivered block was captured, on the steady clock, as the device reports its own timing:
// not when the block happened to arrive. For an input device, when it sounded there; for what an output device plays,
// when it went into the output (not when the output plays it, its latency later).
using CaptureTime = std::chrono::steady_clock::time_point;

// A device's reports of when its frames sounded, each a few milliseconds off, made into one steady line: frame n
// sounded at an origin plus n at the stream's rate, the origin being the median of what the reports of the last
// second put it at. A stray report moves nothing, a device clock a little off its rate is followed within half a
// second, and reports that move for good (the server changed its latency, or frames were lost) move the line once
// they are the greater part of that second.
class FrameClock {
 public:
  explicit FrameClock(double frames_per_second) : rate_(frames_per_second) {}
  // Frame `frame` of the stream was reported, at `now`, to have sounded at `at`.
  void report(std::uint64_t frame, CaptureTime at, CaptureTime now);
  // When frame `frame` sounded, on the line; before any report, the steady clock's epoch.
  CaptureTime time_of(std::uint64_t frame) const;
  bool known() const { return reference_.has_value(); }

 private:
  double rate_;
  std::optional<CaptureTime> reference_;                // the first report's `at`; origins are seconds from it
  std::deque<std::pair<CaptureTime, double>> recent_;  // the last second's reports: when made, origin they give
  std::vector<double> sorting_;
  double origin_ = 0;  // when frame 0 sounded, seconds from `reference_`
};

// When the sound server made a timing report, on the steady clock: `stamp` is the server's wall-clock time of it,
// read at `now` when the wall clock said `wall_now`. A report is read within a delivery or so of its making; one that
// seems made in the future, or long before, was stamped across a step of the wall clock (set by hand, or by time
// synchronisation), and is taken as made at most a quarter of a second ago.
CaptureTime report_made(std::chrono::system_clock::time_point stamp, std::chrono::system_clock::time_point wall_now,
                        CaptureTime now);

// Delivery of captured samples, interleaved, in the type the stream was built with, with the capture time of its
// first frame. Called on the device's own thread; keep it short.
template <class T>
using InputCallback = std::function<void(std::span<const T>, CaptureTime)>;
using AnyInputCallback = std::variant<InputCallback<float>, InputCallback<double>, InputCallback<std::int16_t>,
                                      InputCallback<std::uint16_t>, InputCallback<std::int32_t>>;

// A request of the device for interleaved samples to play: every slot of the span must be written.
template <class T>
using OutputCallback = std::function<void(std::span<T>)>;
using AnyOutputCallback = std::variant<OutputCallback<float>, OutputCallback<double>, OutputCallback<std::int16_t>,
                                       OutputCallback<std::uint16_t>, OutputCallback<std::int32_t>>;

// Reports an error of a running stream (the stream may go on).
using StreamErrorCallback = std::function<void(const std::string&)>;

// A built stream; it runs from play() until it is destroyed.
class SoundStream {
 public:
  virtual ~SoundStream() = default;
  virtual base::Status play() = 0;
  // True once the stream can deliver nothing more (its device or the sound server went away); a new stream is
  // needed then.
  virtual bool ended() const { return false; }
  // True once it ended because its device is no longer the default (another was chosen, or the device was unplugged
  // while the sound server stayed): the new default can be opened at once.
  virtual bool replaced() const { return false; }
};

class SoundDevice {
 public:
  virtual ~SoundDevice() = default;
  // What the device plays (an output device) or records (an input device) by default.
  virtual base::Result<StreamConfig> default_config() = 0;
  // Records the device: an input device's own signal, or what an output device plays. The sample type of the
  // callback must be the one of `config.format`. Building gives up after 5 seconds.
  virtual base::Result<std::unique_ptr<SoundStream>> build_input(const StreamConfig& config, AnyInputCallback data,
                                                                 StreamErrorCallback error) = 0;
  // Plays on an output device.
  virtual base::Result<std::unique_ptr<SoundStream>> build_output(const StreamConfig& config, AnyOutputCallback data,
                                                                  StreamErrorCallback error) = 0;
};

class SoundHost {
 public:
  virtual ~SoundHost() = default;
  // Null when there is none; an error when the sound system cannot be asked.
  virtual base::Result<std::unique_ptr<SoundDevice>> default_output() = 0;
  virtual base::Result<std::unique_ptr<SoundDevice>> default_input() = 0;
};

// The host in use: PulseAudio unless a test or benchmark set another.
std::shared_ptr<SoundHost> sound_host();
// Replaces the host for everything started afterwards; null restores PulseAudio.
void set_sound_host(std::shared_ptr<SoundHost> host);

// How what is recorded reaches the capture. The server sends short fragments, in pieces of uneven length; they are
// handed on in blocks of one fixed length, long enough that a block arriving late by an ordinary scheduling delay of
// a loaded machine still lies within the pacing's allowance (two deliveries), and short: the encoder reads the
// picture no further than the sound it has, and the grabs it has not taken meanwhile wait in a queue of a second.
// The receiving thread asks for real-time scheduling where the system allows it.
struct RecordDelivery {
  std::chrono::microseconds fragment{0};  // what the server is asked to send at a time
  std::chrono::microseconds block{0};     // what is handed on at a time; 0: whatever has arrived
  bool adjust_latency = true;             // the server fits the source's latency to the fragment
  bool high_priority = false;
};
// The delivery every recording uses.
RecordDelivery record_delivery();
// `length` of a stream in bytes: whole frames, at least one.
std::uint32_t fragment_bytes(std::chrono::microseconds length, std::uint32_t rate, std::uint16_t channels,
                             std::uint32_t sample_bytes);

// The PulseAudio host: the default sink (its monitor when recorded) and the default source of the server that
// libpulse finds ($PULSE_SERVER or the user's own). Devices are offered in 32-bit float whatever their own format:
// the server converts. A default source that only monitors a sink is no microphone and is not offered.
std::shared_ptr<SoundHost> pulse_host();
// The same with another delivery, to compare deliveries.
std::shared_ptr<SoundHost> pulse_host(const RecordDelivery& delivery);

}  // namespace platform
