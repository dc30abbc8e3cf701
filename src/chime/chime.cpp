/*
 * Synthesizes a cue as a run of decaying sine notes into one mono float buffer and plays it once
 * through the default output device. play_now reads the device's default config, builds the buffer
 * at its rate and picks a build instantiation by sample format. The output callback and the
 * waiting thread share the buffer and a Completion through shared pointers, so both outlive
 * whichever side lets go first. The caller waits for the callback's signal, bounded by the cue's
 * length plus two seconds, then sleeps briefly before dropping the stream. play runs play_now on a
 * detached thread and reports a failure only as a diagnostic.
 */
#include "chime/chime.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/diag.hpp"
#include "platform/sound.hpp"
#include "shell/runtime.hpp"

namespace chime {

namespace {

struct Note {
  float frequency;  // Hz
  float length;     // seconds
};

constexpr Note kSave[] = {{880.0f, 0.09f}, {1320.0f, 0.16f}};
constexpr Note kAce[] = {{660.0f, 0.08f}, {880.0f, 0.08f}, {1100.0f, 0.08f}, {1320.0f, 0.28f}};
constexpr Note kError[] = {{440.0f, 0.12f}, {294.0f, 0.22f}};

// A 5 ms attack: at 48000 Hz the envelope rises linearly over 240 samples.
constexpr float kAttack = 0.005f;
// The exponent reached at a note's last sample, where the envelope has fallen to about e^-4 ≈
// 0.018 of its peak.
constexpr float kDecay = -4.0f;
constexpr float kGain = 0.27f;
constexpr float kTwoPi = 6.2831855f;

// Error and any value outside the enum fall through to kError, so every cue yields a non-empty
// span.
std::span<const Note> notes(Chime cue) {
  switch (cue) {
    case Chime::Save: return kSave;
    case Chime::Ace: return kAce;
    case Chime::Error: break;
  }
  return kError;
}

// The playing thread waits on this for the output callback's word that every sample has gone out.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  void signal() {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  }
};

template <class T>
base::Result<std::unique_ptr<platform::SoundStream>> build(platform::SoundDevice& device,
                                                           const platform::StreamConfig& config,
                                                           std::shared_ptr<const std::vector<float>> buffer,
                                                           std::shared_ptr<Completion> completion) {
  platform::OutputCallback<T> data = [buffer, completion, position = std::size_t{0},
                                      channels = config.channels](std::span<T> out) mutable {
    // Once the buffer is spent, fill writes silence and returns a position at or past its size, so
    // every later callback signals again; done only ever becomes true.
    position = fill(out, *buffer, position, channels);
    if (position >= buffer->size()) completion->signal();
  };
  return device.build_output(config, std::move(data),
                             [](const std::string& error) { base::diag("chime: stream error: " + error); });
}

}  // namespace

const char* name(Chime cue) {
  switch (cue) {
    case Chime::Save: return "Save";
    case Chime::Ace: return "Ace";
    case Chime::Error: break;
  }
  return "Error";
}

std::vector<float> synthesize(Chime cue, std::uint32_t rate) {
  const float r = static_cast<float>(rate);
  const float attack = r * kAttack;
  std::vector<float> out;
  for (const Note& note : notes(cue)) {
    // Samples per note are truncated from length times rate: 0.09 s at 44100 Hz gives 3969
    // samples.
    const auto n = static_cast<std::size_t>(note.length * r);
    const float nf = static_cast<float>(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float fi = static_cast<float>(i);
      const float wave = std::sin(note.frequency * kTwoPi * fi / r);
      // A linear rise over the attack times an exponential fall over the note. Both the envelope
      // and the sine phase restart at i = 0 for each note.
      const float envelope = std::min(fi / attack, 1.0f) * std::exp(fi * kDecay / nf);
      out.push_back(wave * envelope * kGain);
    }
  }
  return out;
}

std::int16_t to_output(float s, std::int16_t) {
  // Scaled by 32768, truncated toward zero, then clamped, so 1.0 gives 32767 and -1.0 gives
  // -32768.
  const float v = std::trunc(s * 32768.0f);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

std::uint16_t to_output(float s, std::uint16_t) {
  // The signed value offset by 32768: 0.0 gives 32768, and -1.0 gives 0.
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(to_output(s, std::int16_t{})) + 32768);
}

std::int32_t to_output(float s, std::int32_t) {
  // Done in double, where 2147483647 is exact; 1.0 gives 2147483648.0 and clamps to 2147483647.
  const double v = std::trunc(static_cast<double>(s) * 2147483648.0);
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

base::Status play_now(Chime cue) {
  auto host = platform::sound_host();
  VEL_TRY(auto device, host->default_output());
  if (!device) return base::fail("no output device");
  VEL_TRY(auto config, device->default_config());
  // A zero rate would give every note zero samples and make the wait's duration a division by
  // zero.
  if (config.rate == 0) return base::fail("the device has no sample rate");

  auto buffer = std::make_shared<const std::vector<float>>(synthesize(cue, config.rate));
  const auto duration = std::chrono::duration<double>(static_cast<double>(buffer->size()) / config.rate);
  auto completion = std::make_shared<Completion>();

  base::Result<std::unique_ptr<platform::SoundStream>> stream = base::fail("");
  using platform::SampleFormat;
  switch (config.format) {
    case SampleFormat::F32: stream = build<float>(*device, config, buffer, completion); break;
    case SampleFormat::F64: stream = build<double>(*device, config, buffer, completion); break;
    case SampleFormat::I16: stream = build<std::int16_t>(*device, config, buffer, completion); break;
    case SampleFormat::U16: stream = build<std::uint16_t>(*device, config, buffer, completion); break;
    case SampleFormat::I32: stream = build<std::int32_t>(*device, config, buffer, completion); break;
    default: return base::fail("unsupported sample format " + std::string(platform::format_name(config.format)));
  }
  if (!stream) return base::fail(stream.error());
  VEL_TRYV((*stream)->play());
  {
    std::unique_lock lock(completion->mu);
    // The wait is bounded, so a callback that never reports the end cannot hold this thread
    // forever; either way the stream is stopped afterwards.
    completion->cv.wait_for(lock, duration + std::chrono::seconds(2), [&] { return completion->done; });
  }
  // The device still plays its last buffer.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // Destroys the stream here, after the wait and the pause, rather than when play_now returns.
  stream->reset();
  return {};
}

void play(Chime cue) {
  // The cue is captured by value because play returns before the thread runs.
  shell::spawn_detached("chime", [cue] {
    if (auto played = play_now(cue); !played)
      base::diag(std::string("chime: ") + name(cue) + " not played: " + played.error());
  });
}

}  // namespace chime
