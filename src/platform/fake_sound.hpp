#pragma once
// A sound host for tests and benchmarks: devices with a chosen rate, channel count and sample format that deliver a
// sine tone (input) or take samples (output) in a chosen rhythm, on threads of their own as a real device would.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound.hpp"

namespace platform {

struct FakeDeviceSetup {
  StreamConfig config{48000, 2, SampleFormat::F32};
  // One delivery (input) or one request (output) of `frames_per_block` frames every `period`; more frames than the
  // period holds makes a device that runs ahead of real time. A stream asked for another rate than `config`'s gets
  // blocks of the same length in time at that rate, the tone keeping its frequency.
  std::chrono::microseconds period{10000};
  std::uint32_t frames_per_block = 480;
  double frequency = 440.0;  // the tone an input device delivers
  double level = 0.5;
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // How long building a stream takes (a device that answers late).
  std::chrono::milliseconds build_delay{0};
};

class FakeSoundHost : public SoundHost {
 public:
  struct State {
    std::atomic<bool> stalled{false};  // while set, input devices deliver nothing
    // While set the sound server is away: running streams have ended and no device can be had.
    std::atomic<bool> gone{false};
    std::atomic<int> open_streams{0};
    std::atomic<int> streams_built{0};
    std::atomic<int> devices_opened{0};
    std::mutex mu;
    std::vector<double> played;  // every value output callbacks wrote, in order
    std::vector<std::string> errors_to_report;  // each running stream reports these once through its error callback
  };

  // None: the host has no such device.
  std::optional<FakeDeviceSetup> output;
  std::optional<FakeDeviceSetup> input;
  std::shared_ptr<State> state = std::make_shared<State>();

  base::Result<std::unique_ptr<SoundDevice>> default_output() override;
  base::Result<std::unique_ptr<SoundDevice>> default_input() override;
};

// Makes a host the one in use while it lives; PulseAudio again afterwards.
class UseSoundHost {
 public:
  explicit UseSoundHost(std::shared_ptr<SoundHost> host) { set_sound_host(std::move(host)); }
  ~UseSoundHost() { set_sound_host(nullptr); }
  UseSoundHost(const UseSoundHost&) = delete;
  UseSoundHost& operator=(const UseSoundHost&) = delete;
};

}  // namespace platform
