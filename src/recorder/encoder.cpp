/*
 * Chooses the H.264 encoder for a capture, builds its rate arguments and sizes its bitrate.
 * pick_encoder first checks that the encoder program runs at all with "-version", then encodes
 * five black frames of a generated 640x360 source with each hardware candidate into a null output;
 * the first candidate that succeeds is used, otherwise libx264. encoder_args turns that name and a
 * quality into the rate options, and capture_bitrate supplies the kbit/s they are built from.
 */
#include <fmt/format.h>

#include <cmath>

#include "base/diag.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "recorder/internal.hpp"

namespace recorder {

std::atomic<bool> NVIDIA_DRIVER_OLD{false};

namespace {

using recorder_settings::Quality;

// The one hardware encoder of the product's platform; elsewhere its probe fails and libx264 is used.
constexpr const char* kHardwareCandidates[] = {"h264_videotoolbox"};

// A hung program must not hold a recording start for ever.
constexpr std::chrono::seconds kVersionTimeout{20};
constexpr std::chrono::seconds kProbeTimeout{30};

// Answers the first line that is not blank, trimmed; empty when every line is blank, e.g. "\n  x
// \n" gives "x".
std::string first_line(std::string_view text) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = base::trim(text.substr(0, nl));
    if (!line.empty()) return std::string(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return {};
}

}  // namespace

base::Result<std::string> pick_encoder(const std::filesystem::path& ffmpeg) {
  base::Command check;
  check.program = ffmpeg;
  check.args = {"-version"};
  check.capture_stdout = false;
  check.capture_stderr = false;
  auto version = base::run(check, kVersionTimeout);
  // Only the exit status matters here, so nothing is captured; a program that cannot be run or
  // fails becomes "ffmpegMissing".
  if (!version || !version->success()) return base::fail("ffmpegMissing");

  for (const char* candidate : kHardwareCandidates) {
    base::Command probe;
    probe.program = ffmpeg;
    probe.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=black:s=640x360:r=30",
                  "-frames:v", "5", "-pix_fmt", "nv12", "-c:v", candidate, "-f", "null", "-"};
    probe.capture_stdout = false;
    auto out = base::run(probe, kProbeTimeout, 1u << 20);
    // A probe that could not be run is passed over without a diagnostic; one that ran and failed
    // logs its first error line.
    if (!out) continue;
    if (out->success()) return std::string(candidate);
    if (auto line = first_line(base::lossy_utf8(out->err)); !line.empty())
      base::diag(fmt::format("recorder: {} is not usable: {}", candidate, line));
  }
  base::diag("recorder: no hardware encoder works, encoding on the processor (libx264)");
  return std::string("libx264");
}

std::vector<std::string> encoder_args(const std::string& encoder, Quality quality, std::uint32_t kbps) {
  const std::uint64_t b = kbps;
  // Computed in 64 bits: 40000 kbit/s gives "40000k", a peak of "60000k" and a buffer of "80000k".
  const std::string rate = fmt::format("{}k", b), peak = fmt::format("{}k", b * 3 / 2),
                    buffer = fmt::format("{}k", b * 2);
  const bool low = quality == Quality::Low || quality == Quality::Medium;
  auto with_rates = [&](std::vector<std::string> head) {
    head.insert(head.end(), {"-b:v", rate, "-maxrate", peak, "-bufsize", buffer});
    return head;
  };
  // This encoder gets only the target rate, without the peak and buffer options the others get.
  if (encoder == "h264_videotoolbox") return {"-realtime", "1", "-b:v", rate};
  if (encoder == "h264_nvenc") {
    constexpr const char* presets[] = {"p2", "p3", "p4", "p5"};
    // The preset is picked by the quality's underlying value, so the four entries follow the
    // enum's order.
    auto args = with_rates({"-preset", presets[static_cast<int>(quality)], "-tune", "hq", "-rc", "vbr"});
    args.insert(args.end(), {"-spatial-aq", "1"});
    return args;
  }
  if (encoder == "h264_amf") {
    constexpr const char* levels[] = {"speed", "balanced", "quality", "quality"};
    return with_rates({"-usage", "transcoding", "-quality", levels[static_cast<int>(quality)], "-rc", "vbr_peak"});
  }
  if (encoder == "h264_qsv") return with_rates({"-preset", low ? "faster" : "medium"});
  if (encoder == "h264_vaapi") return with_rates({"-profile:v", "high"});
  // Any other name, libx264 among them, uses the software presets.
  return with_rates({"-preset", low ? "ultrafast" : "superfast"});
}

std::uint32_t capture_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps, Quality quality) {
  constexpr double bases[] = {8000, 14000, 22000, 40000};
  const double base = bases[static_cast<int>(quality)];
  // The rate scales with the pixel count against 1920x1080 and the frame rate against 60. At the
  // third quality (22000), 1920x1080 at 60 fps gives 22000, 2560x1440 gives about 34860, and
  // 1920x1080 at 30 fps about 13080.
  double rate = base * std::pow((static_cast<double>(width) * static_cast<double>(height)) / 2073600.0, 0.8) *
                std::pow(static_cast<double>(fps) / 60.0, 0.75);
  // Written as a negated test so a NaN also falls to the 2000 floor; a zero width or height lands
  // here too.
  if (!(rate >= 2000.0)) rate = 2000.0;
  if (rate > 150000.0) rate = 150000.0;
  return static_cast<std::uint32_t>(rate);
}

}  // namespace recorder
