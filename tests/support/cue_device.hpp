#pragma once
// An output device that takes the sound cues a test's code plays, and tells which cue it took.
#include <algorithm>
#include <memory>
#include <mutex>

#include "chime/chime.hpp"
#include "platform/fake_sound.hpp"

namespace testing_support {

class CueDevice {
 public:
  CueDevice() {
    platform::FakeDeviceSetup out;
    out.config = {kRate, 1, platform::SampleFormat::F32};
    out.frames_per_block = kRate / 100;
    host_->output = out;
    platform::set_sound_host(host_);
  }
  ~CueDevice() { platform::set_sound_host(nullptr); }
  CueDevice(const CueDevice&) = delete;
  CueDevice& operator=(const CueDevice&) = delete;

  // Whether the device has played `cue`, whole and from its first sample (the first cue it was given).
  bool played(chime::Chime cue) const {
    const auto expected = chime::synthesize(cue, kRate);
    std::lock_guard lock(host_->state->mu);
    const auto& got = host_->state->played;
    return got.size() >= expected.size() &&
           std::equal(expected.begin(), expected.end(), got.begin(),
                      [](float want, double had) { return static_cast<double>(want) == had; });
  }
  // How many cues began playing.
  int started() const { return host_->state->streams_built; }

 private:
  static constexpr std::uint32_t kRate = 48000;
  std::shared_ptr<platform::FakeSoundHost> host_ = std::make_shared<platform::FakeSoundHost>();
};

}  // namespace testing_support
