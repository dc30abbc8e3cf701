#pragma once
// How the picture and the sound of a media file line up, read from its packets' stamps with the real probe.
//
// A player shows each frame at its stamp but plays the sound's samples one after the other, so a pause in the sound's
// stamps is lost while a pause in the picture's stamps holds the frame: what decides whether the two end together
// is the picture's stamps against the amount of sound.
#include <filesystem>
#include <string>

namespace testing_support {

struct AvSync {
  std::string error;          // set when the file could not be probed or lacks a stream
  std::size_t frames = 0;
  double frame = 0;           // the usual distance between frames (s)
  double picture_gaps = 0;    // how far the picture's stamps skip beyond one frame per frame, in all (s)
  std::size_t gap_count = 0;  // how many times they skip
  double picture_start = 0;   // the first frame, from the earliest stamp of either stream (s)
  double sound_start = 0;     // the first sound, from the same zero (s)
  double picture_end = 0;     // the end of the last frame, from the same zero (s)
  double sound_end = 0;       // the first sound stamp plus all the sound, from the same zero (s)
  // How much the sound's stamps skip in all: a player plays through these pauses, so by the end the sound runs
  // that far ahead of the picture (the drift that grows with every join that leaves one).
  double sound_gaps = 0;
  // How much later the picture ends than the sound.
  double drift() const { return picture_end - sound_end; }
};

AvSync av_sync(const std::filesystem::path& media);

// The whole reading on one line, for a failed expectation's message.
std::string describe(const AvSync& s);

}  // namespace testing_support
