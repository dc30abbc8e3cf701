/*
 * Runs ffprobe on a media file to list each packet's stream, stamp and length, then measures how
 * the picture and the sound line up. Only the first video and the first audio stream count. The
 * median step between frames and the median length of a sound packet are taken as the usual ones.
 * Skips beyond them are summed as gaps, and every start and end is measured from the earliest
 * stamp of either stream. describe puts the result, any error first, on one line.
 */
#include "support/av_sync.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <limits>
#include <vector>

#include "base/process.hpp"

namespace testing_support {

AvSync av_sync(const std::filesystem::path& media) {
  AvSync out;
  base::Command probe;
  probe.program = "ffprobe";
  probe.args = {"-v", "error", "-show_entries", "packet=stream_index,pts_time,duration_time:stream=index,codec_type",
                "-of", "json", media.native()};
  auto r = base::run(probe, std::chrono::seconds(120), 256u << 20);
  if (!r || !r->success()) {
    // r holds either an error or a finished run; a run that exited with a failure reports its own
    // error output instead.
    out.error = "probe failed: " + (r ? r->err : r.error());
    return out;
  }
  // Parsing with exceptions off turns bad output into a discarded value instead of a throw.
  auto j = nlohmann::json::parse(r->out, nullptr, false);
  if (j.is_discarded()) {
    out.error = "probe gave no JSON";
    return out;
  }
  int video = -1, audio = -1;
  for (const auto& s : j.value("streams", nlohmann::json::array())) {
    // The `< 0` tests keep the first stream of each kind and ignore any later ones.
    if (s.value("codec_type", "") == "video" && video < 0) video = s.value("index", -1);
    if (s.value("codec_type", "") == "audio" && audio < 0) audio = s.value("index", -1);
  }
  if (video < 0 || audio < 0) {
    out.error = "a picture and a sound stream are needed";
    return out;
  }
  // ffprobe's JSON gives times as strings; a missing or non-string field becomes NaN, which the
  // loop below skips.
  auto number = [](const nlohmann::json& p, const char* key) {
    return p.contains(key) && p[key].is_string() ? std::stod(p[key].get<std::string>())
                                                 : std::numeric_limits<double>::quiet_NaN();
  };
  std::vector<double> pictures;
  double sound_first = std::numeric_limits<double>::infinity();
  double sound_last = -std::numeric_limits<double>::infinity();
  std::vector<double> sound_steps;
  for (const auto& p : j.value("packets", nlohmann::json::array())) {
    const int index = p.value("stream_index", -1);
    const double pts = number(p, "pts_time");
    if (index == video && !std::isnan(pts)) pictures.push_back(pts);
    if (index == audio) {
      if (!std::isnan(pts)) {
        sound_first = std::min(sound_first, pts);
        sound_last = std::max(sound_last, pts);
      }
      const double d = number(p, "duration_time");
      if (!std::isnan(d)) sound_steps.push_back(d);
    }
  }
  // At least two frames are needed to measure one step between them.
  if (pictures.size() < 2 || sound_steps.empty() || std::isinf(sound_first)) {
    out.error = "too few packets";
    return out;
  }
  // A container may fold a pause in the sound into the length of the packet before it; every packet holds the same
  // amount of sound, so the usual length counts what is played.
  std::nth_element(sound_steps.begin(), sound_steps.begin() + static_cast<std::ptrdiff_t>(sound_steps.size() / 2),
                   sound_steps.end());
  const double sound_step = sound_steps[sound_steps.size() / 2];
  const double sound_length = sound_step * static_cast<double>(sound_steps.size());
  // The gaps are the span from the first stamp to the end of the last packet, less the sound
  // actually held. For example, packets at 0, 0.02 and 0.05 s with a usual length of 0.02 s span
  // 0.07 s but hold 0.06 s, leaving 0.01 s.
  out.sound_gaps = sound_last + sound_step - sound_first - sound_length;
  std::sort(pictures.begin(), pictures.end());
  std::vector<double> steps;
  for (std::size_t i = 1; i < pictures.size(); ++i) steps.push_back(pictures[i] - pictures[i - 1]);
  std::vector<double> sorted = steps;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  // The median step. Stamps 0, 0.04, 0.08 and 0.16 give steps 0.04, 0.04 and 0.08, so frame is
  // 0.04 and one gap of 0.04 s is counted below.
  out.frame = sorted[sorted.size() / 2];
  // Stamps are kept in whole ticks of the container's clock: a step a little off the usual one is rounding.
  for (double s : steps) {
    if (s - out.frame > 0.002) {
      out.picture_gaps += s - out.frame;
      ++out.gap_count;
    }
  }
  out.frames = pictures.size();
  const double zero = std::min(pictures.front(), sound_first);
  out.picture_start = pictures.front() - zero;
  out.sound_start = sound_first - zero;
  // One frame is added so that the last frame's time on screen counts.
  out.picture_end = pictures.back() + out.frame - zero;
  // The end comes from the amount of sound rather than the last stamp, because a player plays the
  // samples back to back.
  out.sound_end = sound_first + sound_length - zero;
  return out;
}

std::string describe(const AvSync& s) {
  return fmt::format("{}{} frames of {:.4f} s, {} picture gaps of {:.4f} s in all, picture {:.4f}-{:.4f} s, sound "
                     "{:.4f}-{:.4f} s, sound gaps {:.4f} s",
                     s.error, s.frames, s.frame, s.gap_count, s.picture_gaps, s.picture_start, s.picture_end,
                     s.sound_start, s.sound_end, s.sound_gaps);
}

}  // namespace testing_support
