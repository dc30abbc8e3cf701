#pragma once
// A private PulseAudio server for one test: null sinks only, reachable through a socket in its own folder, so tests
// running at once (and anyone's desktop sound) never meet. Also the helpers to play a tone into a sink and to find a
// tone in decoded samples.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/result.hpp"

namespace testing_support {

// Whatever uses the sound library writes a cookie under its home: a test that plays or records through the server in
// its own process does so inside a private home (support/temp_home.hpp).
class PulseServer {
 public:
  struct Options {
    std::string format = "float32le";  // the sinks' sample format, as PulseAudio names it
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    // A second null sink "mic" whose sound the default source "microphone" records, standing in for a
    // microphone. Without it the server has no input device and names the game sink's monitor its default source.
    bool microphone = false;
    // Real-time scheduling for the server's sound threads where the system grants it: for measurements of timing on
    // a busy machine.
    bool realtime = false;
    // A sink mixes a new stream in at once by rendering again what it had rendered ahead. A sound card's sink keeps
    // that much back from its monitor; a null sink has passed it on, and its monitor loses the new stream's first
    // milliseconds. Without rewinds a null sink's monitor hears whole what is played into it, a little later.
    bool rewinds = true;
  };

  // Fails with the server's own output when it does not come up.
  static base::Result<std::unique_ptr<PulseServer>> start(const Options& options);
  static base::Result<std::unique_ptr<PulseServer>> start() { return start(Options{}); }
  ~PulseServer();

  // Ends the server abruptly, as a crash would; `launch` brings it up again at the same address with the same
  // devices.
  void stop();
  base::Status launch();
  // Halts the server's process, as a server too busy to answer would be, and lets it go on.
  void pause();
  void resume();

  // "unix:<socket>", for PULSE_SERVER.
  std::string address() const;
  // Points this process at the server (PULSE_SERVER); restored when the server goes.
  void use_here();
  // For a process of the code under test: only the address, so it keeps the (private) home it was given.
  std::vector<std::pair<std::string, std::string>> env() const { return {{"PULSE_SERVER", address()}}; }

  // Runs pactl against the server with `args` (load-module, set-default-sink...); fails with what it printed.
  base::Status pactl(std::vector<std::string> args) const;

  // Plays a sine tone into `sink` ("game" is the default sink) for `seconds`, in a child process that runs until
  // the tone ends or the returned handle goes.
  base::Result<base::Child> play_tone(const std::string& sink, double frequency, double seconds) const;

 private:
  PulseServer() = default;
  // For the helper clients started here (pactl, the tone player): they keep their state in the server's folder.
  std::vector<std::pair<std::string, std::string>> client_env() const;
  std::filesystem::path dir_;
  base::Child child_;
  bool realtime_ = false;
  std::optional<std::string> saved_env_;
  bool env_set_ = false;
};

// The strength of `frequency` in mono samples (Goertzel), as an amplitude comparable across frequencies.
double tone_amplitude(const std::vector<float>& samples, std::uint32_t rate, double frequency);

// The audio track of a media file decoded to mono 32-bit float at `rate`; empty when there is none.
std::vector<float> decode_audio(const std::filesystem::path& media, std::uint32_t rate);

}  // namespace testing_support
