#include "audio/audio.hpp"

namespace audio {

std::unique_ptr<AudioCapture> AudioCapture::start(bool, bool, bool) { return nullptr; }

}  // namespace audio
