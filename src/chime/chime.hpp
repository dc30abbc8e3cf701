#pragma once
// The synthesized sound cues.
namespace chime {

enum class Chime { Save, Ace, Error };

// Plays a cue on a thread of its own; cues may overlap. Never fails: no sound device means no sound.
void play(Chime cue);

}  // namespace chime
