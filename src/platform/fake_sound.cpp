/*
 * Implements the fake host's devices and streams. FakeSoundHost hands out a FakeDevice for each
 * configured setup, and the device builds FakeStreams; all of them share one State. play() starts
 * one thread per stream that wakes every period. An input stream synthesizes a sine block and
 * passes it to its callback with a capture time. An output stream asks its callback to fill a
 * zeroed block and appends the result to State::played. The State's counters track streams and
 * devices, and its gone and stalled flags let a test end or pause streams from outside.
 */
#include "platform/fake_sound.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "base/diag.hpp"

namespace platform {

namespace {

template <class T>
T from_unit(double v) {
  if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return static_cast<T>(std::lround(v * 32767.0));
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return static_cast<T>(std::lround(v * 32767.0) + 32768);
  } else {
    return static_cast<T>(std::llround(v * 2147483647.0));
  }
}

class FakeStream : public SoundStream {
 public:
  FakeStream(FakeDeviceSetup setup, std::shared_ptr<FakeSoundHost::State> state, AnyInputCallback input,
             AnyOutputCallback output, bool is_input, StreamErrorCallback error)
      : setup_(std::move(setup)),
        state_(std::move(state)),
        input_(std::move(input)),
        output_(std::move(output)),
        is_input_(is_input),
        error_(std::move(error)) {
    // Only open_streams is undone by the destructor, so streams_built keeps counting every stream
    // ever built.
    ++state_->open_streams;
    ++state_->streams_built;
  }
  FakeStream(const FakeStream&) = delete;
  FakeStream& operator=(const FakeStream&) = delete;

  // stop_ is set before the join so the loop exits when it next wakes. The join can therefore wait
  // up to one period, and it happens before any member the thread uses is destroyed.
  ~FakeStream() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    --state_->open_streams;
  }

  bool ended() const override { return ended_.load(); }

  // play_error makes every call fail. Once the thread exists, a further call does nothing and
  // still succeeds.
  base::Status play() override {
    if (setup_.play_error) return base::fail(*setup_.play_error);
    // The device's thread runs the stream's callbacks: a failure there ends this thread, never the process.
    if (!thread_.joinable())
      thread_ = std::thread([this] { base::run_guarded("audio: a device thread failed", [this] { run(); }); });
    return {};
  }

 private:
  void run() {
    {
      // The error list is copied under the mutex and reported after releasing it, so the error
      // callback never runs while holding state_->mu.
      std::vector<std::string> errors;
      {
        std::lock_guard lock(state_->mu);
        errors = state_->errors_to_report;
      }
      for (const auto& e : errors)
        if (error_) error_(e);
    }
    const std::size_t channels = setup_.config.channels;
    // Wake-ups follow a fixed schedule of whole periods from this start. A late wake-up does not
    // shift later blocks; missed ticks return at once and the stream catches up.
    auto next = std::chrono::steady_clock::now();
    std::uint64_t frame = 0;
    while (!stop_) {
      next += setup_.period;
      std::this_thread::sleep_until(next);
      if (stop_) break;
      // A stream whose server went away stays ended, as a real one does, even when the server comes back.
      if (state_->gone) ended_ = true;
      // An ended stream keeps ticking without delivering anything until it is destroyed.
      if (ended_) continue;
      // Samples are interleaved, so 480 frames of 2 channels make a block of 960 values.
      const std::size_t n = static_cast<std::size_t>(setup_.frames_per_block) * channels;
      if (is_input_) {
        // A stalled input skips the block without advancing `frame`, so the tone resumes at the
        // phase where it stopped.
        if (state_->stalled) continue;
        std::visit(
            [&]<class T>(const InputCallback<T>& callback) {
              std::vector<T> block(n);
              for (std::size_t f = 0; f < setup_.frames_per_block; ++f, ++frame) {
                // The phase comes from the running frame count. At 440 Hz and 48000 Hz, frame 100
                // gives 2π·440·100/48000 ≈ 5.76 rad, and every channel of a frame gets the same
                // value.
                double v = setup_.level * std::sin(2.0 * std::numbers::pi * setup_.frequency *
                                                  static_cast<double>(frame) / setup_.config.rate);
                for (std::size_t c = 0; c < channels; ++c) block[f * channels + c] = from_unit<T>(v);
              }
              // The block's frames sounded over the period that just ended, as the device's clock counts them.
              const auto length = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::duration<double>(static_cast<double>(setup_.frames_per_block) / setup_.config.rate));
              // With 480 frames at 48000 Hz the length is 10 ms, so the stamp is now minus 10 ms.
              if (callback) callback(std::span<const T>(block), std::chrono::steady_clock::now() - length);
            },
            input_);
      } else {
        std::visit(
            [&]<class T>(const OutputCallback<T>& callback) {
              // The block starts zeroed, so a null callback records silence. Values are stored as
              // doubles without scaling back, so an int16 stream records numbers like 16384.
              std::vector<T> block(n);
              if (callback) callback(std::span<T>(block));
              std::lock_guard lock(state_->mu);
              for (T v : block) state_->played.push_back(static_cast<double>(v));
            },
            output_);
      }
    }
  }

  FakeDeviceSetup setup_;
  std::shared_ptr<FakeSoundHost::State> state_;
  AnyInputCallback input_;
  AnyOutputCallback output_;
  bool is_input_;
  StreamErrorCallback error_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// `output_` decides whether build_output is allowed; build_input works on either kind of device.
class FakeDevice : public SoundDevice {
 public:
  FakeDevice(FakeDeviceSetup setup, std::shared_ptr<FakeSoundHost::State> state, bool output)
      : setup_(std::move(setup)), state_(std::move(state)), output_(output) {}

  base::Result<StreamConfig> default_config() override {
    if (setup_.config_error) return base::fail(*setup_.config_error);
    return setup_.config;
  }

  // Checks come first, then the build delay. The stream gets its own copy of the setup, adjusted
  // to the asked config by with().
  base::Result<std::unique_ptr<SoundStream>> build_input(const StreamConfig& config, AnyInputCallback data,
                                                         StreamErrorCallback error) override {
    VEL_TRYV(check(config));
    std::this_thread::sleep_for(setup_.build_delay);
    return std::unique_ptr<SoundStream>(
        std::make_unique<FakeStream>(with(config), state_, std::move(data), AnyOutputCallback{}, true,
                                     std::move(error)));
  }

  base::Result<std::unique_ptr<SoundStream>> build_output(const StreamConfig& config, AnyOutputCallback data,
                                                          StreamErrorCallback error) override {
    if (!output_) return base::fail("fake: an input device does not play");
    VEL_TRYV(check(config));
    std::this_thread::sleep_for(setup_.build_delay);
    return std::unique_ptr<SoundStream>(
        std::make_unique<FakeStream>(with(config), state_, AnyInputCallback{}, std::move(data), false,
                                     std::move(error)));
  }

 private:
  // build_error takes precedence, so it is reported even for a valid configuration.
  base::Status check(const StreamConfig& config) const {
    if (setup_.build_error) return base::fail(*setup_.build_error);
    if (config.channels == 0 || config.rate == 0) return base::fail("fake: invalid stream configuration");
    return {};
  }

  // A stream at another rate than the device's own runs at that rate, as the sound server converts for a real one:
  // each block holds as much time as before, at the asked rate.
  FakeDeviceSetup with(const StreamConfig& config) const {
    // Channels and format come from the asked config, and the period stays the same. For example,
    // a 48000 Hz device with 480 frames asked for 44100 Hz gives 480·44100/48000 = 441 frames. The
    // result is floored, but never below 1.
    FakeDeviceSetup s = setup_;
    s.config = config;
    if (setup_.config.rate != 0 && config.rate != setup_.config.rate) {
      const auto frames = static_cast<std::uint64_t>(setup_.frames_per_block) * config.rate / setup_.config.rate;
      s.frames_per_block = static_cast<std::uint32_t>(std::max<std::uint64_t>(frames, 1));
    }
    return s;
  }

  FakeDeviceSetup setup_;
  std::shared_ptr<FakeSoundHost::State> state_;
  bool output_;
};

}  // namespace

// gone is checked before anything else. A missing device is a success holding a null pointer, not
// an error, and devices_opened counts only devices actually handed out.
base::Result<std::unique_ptr<SoundDevice>> FakeSoundHost::default_output() {
  if (state->gone) return base::fail("fake: the sound server has gone");
  if (!output) return std::unique_ptr<SoundDevice>();
  ++state->devices_opened;
  return std::unique_ptr<SoundDevice>(std::make_unique<FakeDevice>(*output, state, true));
}

// Same rules as default_output; the device is built as input, so its build_output fails.
base::Result<std::unique_ptr<SoundDevice>> FakeSoundHost::default_input() {
  if (state->gone) return base::fail("fake: the sound server has gone");
  if (!input) return std::unique_ptr<SoundDevice>();
  ++state->devices_opened;
  return std::unique_ptr<SoundDevice>(std::make_unique<FakeDevice>(*input, state, false));
}

}  // namespace platform
