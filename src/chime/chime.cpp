#include "chime/chime.hpp"

namespace chime {

// The cues themselves come with the sound module; until then nothing plays.
void play(Chime) {}

}  // namespace chime
