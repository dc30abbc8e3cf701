#pragma once
// Game sound and microphone served to the encoder. Until the sound sources are built no source starts, so every
// recording is silent ("-an").
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace audio {

// A running set of sound sources, one encoder input each; releasing it stops them.
class AudioCapture {
 public:
  // None when no source is enabled or none could start.
  static std::unique_ptr<AudioCapture> start(bool game_audio, bool microphone, bool call_voices);

  virtual ~AudioCapture() = default;
  // The encoder's input arguments of every running source, in order.
  virtual std::vector<std::string> input_args() const = 0;
  // The sound filter graph (ending in "[a]") for inputs numbered from `first_input`.
  virtual std::string filter(std::size_t first_input) const = 0;
  // "game" and/or "microphone", in the order of the inputs.
  virtual std::vector<std::string> sources() const = 0;
};

}  // namespace audio
