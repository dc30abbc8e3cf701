/*
 * Unit tests for how the recorder turns its settings into encoder command lines and related
 * values: the argument list for screen, watermark and sound inputs, output size, bit rate and
 * per-encoder options, overlay placement, grab queue depth, the clock each screen source stamps
 * with, monitor choice, the configuration built from settings, and the footage-lag measure. Most
 * tests start from base_config, change a few fields, call recorder::capture_args, and inspect the
 * result whole, by substring, or through arg_after, which picks the value that follows a flag.
 * Sound inputs come from fixed_sound, whose sources are only read to build arguments.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "recorder/internal.hpp"
#include "support/env.hpp"
#include "watermark/watermark.hpp"

using recorder::CaptureConfig;
using recorder_settings::Quality;
using watermark::Corner;

namespace {

MonitorInfo monitor(std::uint32_t w, std::uint32_t h, std::uint32_t index = 0) {
  // Every test monitor is named DP-1, with index 0 unless one is given.
  return MonitorInfo{"DP-1", w, h, true, index};
}

CaptureConfig base_config() {
  // 1920x1080, software x264, 60 fps and AvFoundation. The wrap of 19 is what the configuration
  // test derives for a 30-second clip: 15 two-second segments plus four.
  CaptureConfig c;
  c.monitor = monitor(1920, 1080);
  c.encoder = "libx264";
  c.segment_wrap = 19;
  c.fps = 60;
  c.source = platform::ScreenSource::AvFoundation;
  return c;
}

std::string joined(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, " ")); }

std::string arg_after(const std::vector<std::string>& args, const std::string& flag, std::size_t nth = 0) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag && nth-- == 0) return args[i + 1];
  }
  return "<none>";
}

// A capture with fixed sources and no threads behind it: only its arguments are used.
audio::AudioCapture fixed_sound(std::vector<audio::Source> sources) {
  // The shared flag is created false; nothing here reads or sets it.
  return audio::AudioCapture(std::move(sources), std::make_shared<std::atomic<bool>>(false));
}

// Each sound input is resampled to 48 kHz planar float stereo before it is passed on or mixed.
const std::string kMix = "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo";

}  // namespace

TEST(CaptureArgs, WorkedExampleByteForByte) {
  // Monitor index 1 becomes "Capture screen 1:none". The 2560-wide display differs from the 1920
  // output, so VideoToolbox takes the hardware scale path with its device flags. The watermark is
  // sized for the 1920x1080 output. 22000k is capture_bitrate(1920, 1080, 60, High), and -g equals
  // the fps. A null sound capture gives "-an".
  CaptureConfig c;
  c.monitor = monitor(2560, 1440, 1);
  c.watermark_image = "/assets/watermark.png";
  c.encoder = "h264_videotoolbox";
  c.segment_wrap = 94;
  c.fps = 60;
  c.height = 0;
  c.quality = Quality::High;
  c.capture_cursor = true;
  c.watermark_place = Corner::MiddleLeft;
  c.source = platform::ScreenSource::AvFoundation;
  const std::vector<std::string> expected{
      "-hide_banner", "-loglevel", "error", "-nostats", "-init_hw_device", "videotoolbox=vt", "-filter_hw_device", "vt",
      "-f", "avfoundation", "-capture_cursor", "1", "-framerate", "60", "-pixel_format", "nv12", "-i",
      "Capture screen 1:none", "-i", "/assets/watermark.png", "-filter_complex",
      "[0:v]hwupload,scale_vt=w='trunc(min(1920,iw)/2)*2':h=-2,hwdownload,format=nv12[pic];[1:v]scale=210:62,"
      "format=rgba[wm];[pic][wm]overlay=28:513:format=auto,format=nv12,fps=60[v]",
      "-map", "[v]", "-an", "-c:v", "h264_videotoolbox", "-realtime", "1", "-b:v", "22000k", "-g", "60", "-f",
      "segment", "-segment_time", "2", "-segment_wrap", "94", "-segment_format", "mpegts", "/buffer/seg_%03d.ts"};
  EXPECT_EQ(recorder::capture_args("/buffer", c, nullptr), expected);
}

TEST(CaptureArgs, ScaleAndPixelFormatBranches) {
  // The hardware path (device flags, hwupload, scale_vt) is used only for VideoToolbox with a
  // known monitor whose size differs from the output; libx264 ends with yuv420p and the other
  // encoders with nv12. For 3840x2160 with target 1080, the width is the smaller of 1920 and
  // 1080*iw/ih, here 1920, rounded down to an even number.
  struct Case {
    std::string encoder;
    std::optional<MonitorInfo> monitor;
    std::uint32_t target;
    std::string graph;
    bool hw_device;
  };
  const Case cases[] = {
      {"libx264", monitor(1920, 1080), 0, "[0:v]scale='min(1920,iw)':-2,format=yuv420p,fps=60[v]", false},
      {"libx264", monitor(1920, 1080), 720,
       "[0:v]scale='min(1920,iw)':-2,scale=-2:'min(720,ih)',format=yuv420p,fps=60[v]", false},
      {"h264_videotoolbox", monitor(3840, 2160), 1080,
       "[0:v]hwupload,scale_vt=w='trunc(min(min(1920,iw),1080*iw/ih)/2)*2':h=-2,hwdownload,format=nv12,"
       "format=nv12,fps=60[v]",
       true},
      // Target not below the display's height: sizes match, so the software scale with the target is used.
      {"h264_videotoolbox", monitor(1920, 1080), 1440,
       "[0:v]scale='min(1920,iw)':-2,scale=-2:'min(1440,ih)',format=nv12,fps=60[v]", false},
      // No monitor: never the hardware path.
      {"h264_videotoolbox", std::nullopt, 0, "[0:v]scale='min(1920,iw)':-2,format=nv12,fps=60[v]", false},
      {"h264_qsv", monitor(1920, 1080), 0, "[0:v]scale='min(1920,iw)':-2,format=nv12,fps=60[v]", false},
  };
  for (const auto& k : cases) {
    auto c = base_config();
    c.encoder = k.encoder;
    c.monitor = k.monitor;
    c.height = k.target;
    auto args = recorder::capture_args("/b", c, nullptr);
    EXPECT_EQ(arg_after(args, "-filter_complex"), k.graph) << k.encoder << " " << k.target;
    EXPECT_EQ(arg_after(args, "-init_hw_device") != "<none>", k.hw_device) << joined(args);
  }
}

TEST(CaptureArgs, OutputSizeEstimate) {
  // The width is capped at 1920, the height follows the aspect ratio rounded down to an even
  // number, and a target only lowers the height. 3440x1440 gives 1920x802 (1920*1440/3440 = 803.7,
  // taken down to even). 1366x768 with target 720 gives 1280x720. A target of 1440 above 1080
  // changes nothing, 1x1 becomes 2x2, and without a monitor the size is 1920x1080.
  struct Case {
    std::optional<MonitorInfo> monitor;
    std::uint32_t target, w, h;
  };
  const Case cases[] = {
      {std::nullopt, 0, 1920, 1080},     {monitor(3840, 2160), 1080, 1920, 1080}, {monitor(1920, 1080), 1440, 1920, 1080},
      {monitor(2560, 1440), 0, 1920, 1080}, {monitor(1, 1), 0, 2, 2},             {monitor(1366, 768), 720, 1280, 720},
      {monitor(1920, 3412), 0, 1920, 3412}, {monitor(3440, 1440), 0, 1920, 802},
  };
  for (const auto& k : cases) {
    auto c = base_config();
    c.monitor = k.monitor;
    c.height = k.target;
    auto s = recorder::output_size(c);
    EXPECT_EQ(s.width, k.w) << k.target;
    EXPECT_EQ(s.height, k.h) << k.target;
  }
}

TEST(CaptureArgs, SoundInputsFollowTheWatermarkInput) {
  // Without a watermark the sound is input 1; with one, the image takes input 1 and the sound
  // moves to input 2. A single source is passed through with anull rather than amix.
  auto c = base_config();
  auto sound = fixed_sound({{48000, 2, audio::TcpPort{1}, audio::Kind::Game}});
  auto args = recorder::capture_args("/b", c, &sound);
  EXPECT_EQ(arg_after(args, "-filter_complex", 1), "[1:a]" + kMix + "[a0];[a0]anull[a]");
  EXPECT_THAT(joined(args), ::testing::HasSubstr("-map [v] -map [a] -c:a aac -b:a 192k -c:v libx264"));
  c.watermark_image = "/w.png";
  args = recorder::capture_args("/b", c, &sound);
  EXPECT_EQ(arg_after(args, "-filter_complex", 1), "[2:a]" + kMix + "[a0];[a0]anull[a]");
  EXPECT_EQ(arg_after(args, "-i", 1), "/w.png");
  EXPECT_EQ(arg_after(args, "-i", 2), "tcp://127.0.0.1:1");
  c.watermark_image.reset();
  EXPECT_THAT(joined(recorder::capture_args("/b", c, nullptr)), ::testing::HasSubstr("-map [v] -an -c:v"));
}

// The macOS form: the screen from avfoundation, both sound sources on loopback ports.
TEST(CaptureArgs, MacGoldenWithGameSoundAndMicrophone) {
  // Each source gets its own queue, wav input and max_size (1920 for the 48 kHz stereo one, 1024
  // for the 44.1 kHz mono one), and the two are mixed with normalize=0 for the longest duration.
  // Only the leading part of the arguments is compared.
  auto c = base_config();
  c.game_audio = c.microphone = true;
  auto sound = fixed_sound({{48000, 2, audio::TcpPort{50123}, audio::Kind::Game},
                            {44100, 1, audio::TcpPort{50124}, audio::Kind::Microphone}});
  const std::vector<std::string> expected{
      "-hide_banner", "-loglevel", "error", "-nostats", "-f", "avfoundation", "-capture_cursor", "1", "-framerate",
      "60", "-pixel_format", "nv12", "-i", "Capture screen 0:none", "-filter_complex",
      "[0:v]scale='min(1920,iw)':-2,format=yuv420p,fps=60[v]", "-thread_queue_size", "1000", "-f", "wav",
      "-max_size", "1920", "-i", "tcp://127.0.0.1:50123", "-thread_queue_size", "1000", "-f", "wav", "-max_size",
      "1024", "-i", "tcp://127.0.0.1:50124", "-filter_complex",
      "[1:a]" + kMix + "[a0];[2:a]" + kMix + "[a1];[a0][a1]amix=inputs=2:duration=longest:normalize=0[a]", "-map",
      "[v]", "-map", "[a]", "-c:a", "aac", "-b:a", "192k", "-c:v", "libx264"};
  auto args = recorder::capture_args("/b", c, &sound);
  ASSERT_GE(args.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
}

TEST(CaptureArgs, ScreenSources) {
  // The test pattern is read at native rate (-re) from lavfi at the monitor's size, or at
  // 1920x1080 without one. x11grab takes the cursor flag as -draw_mouse 0. Its queue of 30 is
  // grab_queue_frames for 1920x1080 at 30 fps.
  auto c = base_config();
  c.fps = 30;
  c.capture_cursor = false;
  c.source = platform::ScreenSource::TestPattern;
  c.monitor = monitor(1280, 720);
  auto args = recorder::capture_args("/b", c, nullptr);
  EXPECT_THAT(joined(args), ::testing::HasSubstr("-nostats -re -f lavfi -i testsrc2=size=1280x720:rate=30 -filter_complex"));
  c.monitor.reset();
  EXPECT_EQ(arg_after(recorder::capture_args("/b", c, nullptr), "-i"), "testsrc2=size=1920x1080:rate=30");
  c.source = platform::ScreenSource::X11Grab;
  args = recorder::capture_args("/b", c, nullptr);
  EXPECT_EQ(arg_after(args, "-f"), "x11grab");
  EXPECT_EQ(arg_after(args, "-draw_mouse"), "0");
  EXPECT_EQ(arg_after(args, "-framerate"), "30");
  // The grab neither keeps the frames of the inputs' probe nor stops for a full queue while the encoder starts.
  EXPECT_THAT(joined(args), ::testing::HasSubstr("-thread_queue_size 30 -fflags nobuffer -f x11grab"));
}

// A second of frames, at most 512 MiB of them, never fewer than the encoder's own eight.
TEST(CaptureArgs, GrabQueueFrames) {
  // The cases match a budget of four bytes a pixel. 2560x1440 is 14,745,600 bytes a frame, and 512
  // MiB holds 36 of them. 3840x2160 gives 16. 1920x1080 would allow 64, so one second's 60 frames
  // stands. 7680x4320 would allow 4, which is raised to 8.
  struct Case {
    std::uint32_t width, height, fps, frames;
  };
  for (const auto& c : std::vector<Case>{{640, 360, 60, 60},
                                         {1920, 1080, 60, 60},
                                         {1920, 1080, 30, 30},
                                         {2560, 1440, 60, 36},
                                         {3840, 2160, 60, 16},
                                         {1920, 1080, 1, 8},
                                         {7680, 4320, 144, 8}}) {
    EXPECT_EQ(platform::grab_queue_frames(c.width, c.height, c.fps), c.frames)
        << c.width << "x" << c.height << " at " << c.fps;
  }
}

// Picture and sound on one timeline: the screen's own stamps are kept, less the screen clock's reading at the
// instant the sound's frame 0 sounded; the sound inputs start at that instant and need no offset.
TEST(CaptureArgs, OneTimeBaseForPictureAndSound) {
  // The origin in microseconds is written as negative seconds with six decimals; the same
  // conversion gives -0.000005 for 5 µs. -copyts follows -nostats, and the single -itsoffset sits
  // before the screen input only: before its queue flags for x11grab, before -f for avfoundation.
  auto c = base_config();
  c.game_audio = true;
  auto sound = fixed_sound({{48000, 2, audio::TcpPort{50123}, audio::Kind::Game}});
  const std::chrono::microseconds origin{1797256214812976};
  for (auto source : {platform::ScreenSource::AvFoundation, platform::ScreenSource::X11Grab}) {
    c.source = source;
    const std::string text = joined(recorder::capture_args("/b", c, &sound, 0, origin));
    EXPECT_THAT(text, ::testing::StartsWith("-hide_banner -loglevel error -nostats -copyts "));
    EXPECT_THAT(text, ::testing::HasSubstr(source == platform::ScreenSource::X11Grab
                                               ? "-itsoffset -1797256214.812976 -thread_queue_size"
                                               : "-itsoffset -1797256214.812976 -f avfoundation"));
    EXPECT_EQ(text.find("-itsoffset"), text.rfind("-itsoffset"));  // the sound inputs keep their own zero
  }
  EXPECT_THAT(joined(recorder::capture_args("/b", c, &sound, 0, std::chrono::microseconds{5})),
              ::testing::HasSubstr("-itsoffset -0.000005 -"));
  // Without an origin the encoder's own rule stands.
  EXPECT_THAT(joined(recorder::capture_args("/b", c, &sound)), ::testing::Not(::testing::HasSubstr("-copyts")));

  // Which clock each screen input stamps with: x11grab the wall clock, avfoundation the monotonic host clock.
  const platform::Instant at{std::chrono::steady_clock::time_point(std::chrono::seconds(7)),
                             std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))};
  // frame_clock_at gives x11grab the wall-clock reading since the epoch, avfoundation the
  // steady-clock reading, and the test pattern no clock at all.
  EXPECT_EQ(platform::frame_clock_at(platform::ScreenSource::X11Grab, at), std::chrono::seconds(1700000000));
  EXPECT_EQ(platform::frame_clock_at(platform::ScreenSource::AvFoundation, at), std::chrono::seconds(7));
  EXPECT_EQ(platform::frame_clock_at(platform::ScreenSource::TestPattern, at), std::nullopt);
}

TEST(CaptureArgs, SegmentWriterAndRate) {
  // Low quality at 1280x720 and 30 fps gives 2486k, with a max rate of 1.5 times that (3729k) and
  // a buffer of twice that (4972k). The fourth argument of capture_args, 42 here, becomes
  // -segment_start_number, placed between the wrap and the segment format.
  auto c = base_config();
  c.segment_wrap = 379;
  c.fps = 30;
  c.quality = Quality::Low;
  c.monitor = monitor(1280, 720);
  auto args = recorder::capture_args("/b", c, nullptr);
  EXPECT_THAT(joined(args), ::testing::EndsWith("-c:v libx264 -preset ultrafast -b:v 2486k -maxrate 3729k -bufsize "
                                                "4972k -g 30 -f segment -segment_time 2 -segment_wrap 379 "
                                                "-segment_format mpegts /b/seg_%03d.ts"));
  // The segments keep the encoder's clock for the join to lay them by.
  EXPECT_EQ(std::find(args.begin(), args.end(), "-reset_timestamps"), args.end());
  // A restart goes on with the ring where the last encoder left it.
  EXPECT_THAT(joined(recorder::capture_args("/b", c, nullptr, 42)),
              ::testing::EndsWith("-segment_wrap 379 -segment_start_number 42 -segment_format mpegts "
                                  "/b/seg_%03d.ts"));
}

TEST(Watermark, OverlayPlacement) {
  struct Case {
    std::uint32_t w, h;
    Corner corner;
    const char* text;
  };
  const Case cases[] = {
      {1920, 1080, Corner::MiddleLeft, "[pic];[1:v]scale=210:62,format=rgba[wm];[pic][wm]overlay=28:513:format=auto"},
      {1920, 1080, Corner::TopLeft, "[pic];[1:v]scale=210:62,format=rgba[wm];[pic][wm]overlay=28:28:format=auto"},
      {1920, 1080, Corner::TopRight, "[pic];[1:v]scale=210:62,format=rgba[wm];[pic][wm]overlay=1682:28:format=auto"},
      {1920, 1080, Corner::BottomLeft, "[pic];[1:v]scale=210:62,format=rgba[wm];[pic][wm]overlay=28:998:format=auto"},
      {1920, 1080, Corner::BottomRight, "[pic];[1:v]scale=210:62,format=rgba[wm];[pic][wm]overlay=1682:998:format=auto"},
      {3840, 2160, Corner::TopLeft, "[pic];[1:v]scale=420:124,format=rgba[wm];[pic][wm]overlay=56:56:format=auto"},
      // Taller than wide: the bottom margin grows to 12 % of the height.
      {1080, 1920, Corner::BottomLeft, "[pic];[1:v]scale=210:62,format=rgba[wm];[pic][wm]overlay=28:1648:format=auto"},
      {2, 2, Corner::TopRight, "[pic];[1:v]scale=2:2,format=rgba[wm];[pic][wm]overlay=0:0:format=auto"},
  };
  for (const auto& k : cases) EXPECT_EQ(watermark::filter(1, k.w, k.h, k.corner), k.text) << k.w << "x" << k.h;
}

TEST(Encoder, ArgumentsByEncoder) {
  using V = std::vector<std::string>;
  // Max rate is 1.5 times the bit rate, truncated (2001 gives 3001), and the buffer is twice the
  // bit rate. libx264 uses ultrafast for Low and Medium and superfast for High and Ultra, even at
  // a bit rate of 1. The last three checks look at a single position only.
  EXPECT_EQ(recorder::encoder_args("h264_videotoolbox", Quality::High, 22000), (V{"-realtime", "1", "-b:v", "22000k"}));
  EXPECT_EQ(recorder::encoder_args("libx264", Quality::Medium, 6000),
            (V{"-preset", "ultrafast", "-b:v", "6000k", "-maxrate", "9000k", "-bufsize", "12000k"}));
  EXPECT_EQ(recorder::encoder_args("libx264", Quality::Ultra, 2001),
            (V{"-preset", "superfast", "-b:v", "2001k", "-maxrate", "3001k", "-bufsize", "4002k"}));
  EXPECT_EQ(recorder::encoder_args("h264_nvenc", Quality::Low, 1000),
            (V{"-preset", "p2", "-tune", "hq", "-rc", "vbr", "-b:v", "1000k", "-maxrate", "1500k", "-bufsize", "2000k",
               "-spatial-aq", "1"}));
  EXPECT_EQ(recorder::encoder_args("h264_amf", Quality::Medium, 1000)[3], "balanced");
  EXPECT_EQ(recorder::encoder_args("h264_qsv", Quality::High, 1000)[1], "medium");
  EXPECT_EQ(recorder::encoder_args("h264_vaapi", Quality::High, 1000)[1], "high");
  EXPECT_EQ(recorder::encoder_args("libx264", Quality::High, 1)[1], "superfast");
}

TEST(Encoder, CaptureBitRate) {
  // Any quality at 2x2 gives the floor of 2000, and 1920x3412 at 144 fps Ultra gives the ceiling
  // of 150000.
  EXPECT_EQ(recorder::capture_bitrate(1920, 1080, 60, Quality::High), 22000u);
  EXPECT_EQ(recorder::capture_bitrate(1920, 1080, 60, Quality::Ultra), 40000u);
  EXPECT_EQ(recorder::capture_bitrate(1280, 720, 30, Quality::Low), 2486u);
  for (auto q : {Quality::Low, Quality::Medium, Quality::High, Quality::Ultra})
    EXPECT_EQ(recorder::capture_bitrate(2, 2, 60, q), 2000u);
  EXPECT_EQ(recorder::capture_bitrate(1920, 3412, 144, Quality::Ultra), 150000u);
}

namespace {

platform::Display display(std::optional<std::string> name, std::uint32_t w, std::int32_t x) {
  // Every test display is 1080 high at y 0; only the name, width and x vary.
  return platform::Display{std::move(name), w, 1080, x, 0};
}

}  // namespace

TEST(CaptureStart, TheMonitorIsTheNamedOneElseThePrimaryElseTheFirst) {
  // The primary is index 1 (HDMI-1). A display without a name is known by its position, so the
  // third is "screen-2". An unknown name falls back to the primary, a missing or out-of-range
  // primary to the first display, and an empty list gives no monitor. The chosen index must point
  // back to a display with the same x.
  const platform::DisplayList three{{display("DP-1", 1920, 0), display("HDMI-1", 2560, 1920), display({}, 1280, 4480)},
                                    1};
  struct Case {
    const char* name;
    platform::DisplayList listed;
    std::optional<std::string> wanted;
    std::optional<std::string> id;  // none: no monitor
    std::int32_t x;
  };
  const Case cases[] = {
      {"named", three, "DP-1", "DP-1", 0},
      {"named without a name of its own", three, "screen-2", "screen-2", 4480},
      {"unknown name: the primary", three, "VGA-9", "HDMI-1", 1920},
      {"none named: the primary", three, std::nullopt, "HDMI-1", 1920},
      {"no primary: the first", {three.displays, std::nullopt}, std::nullopt, "DP-1", 0},
      {"primary out of range: the first", {three.displays, 7}, std::nullopt, "DP-1", 0},
      {"no displays", {}, "DP-1", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_settings::RecorderSettings settings;
    settings.monitor = c.wanted;
    const auto chosen = recorder::choose_monitor(c.listed, settings);
    ASSERT_EQ(chosen.has_value(), c.id.has_value());
    if (!chosen) continue;
    EXPECT_EQ(chosen->monitor.id, *c.id);
    EXPECT_EQ(chosen->x, c.x);
    EXPECT_EQ(c.listed.displays[chosen->monitor.index].x, c.x);
  }
}

TEST(CaptureStart, TheConfigurationFollowsTheSettings) {
  struct Case {
    std::uint32_t clip_seconds;
    bool auto_clip;
    bool auto_clip_dota;
    std::uint64_t wrap;  // two-second segments for the clip and what automatic clips reach back, plus four
    std::uint64_t extra;
  };
  // The wrap is the clip's two-second segments, rounded up, plus half the extra seconds, plus
  // four. 30 s gives 15 + 4 = 19; with automatic clips it gives 15 + 75 + 4 = 94; 31 s gives 16 +
  // 75 + 4 = 95. Clips of 0 s and 1 s both give 5.
  const Case cases[] = {{30, false, false, 19, 0}, {30, true, false, 94, 150}, {31, false, true, 95, 150},
                        {1, false, false, 5, 0}, {0, false, false, 5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip_seconds);
    recorder_settings::RecorderSettings s;
    s.clip_seconds = c.clip_seconds;
    s.auto_clip = c.auto_clip;
    s.auto_clip_dota = c.auto_clip_dota;
    EXPECT_EQ(recorder::extra_seconds(s), c.extra);
    EXPECT_EQ(recorder::capture_config(s, "x", platform::ScreenSource::TestPattern, {}, {}).segment_wrap, c.wrap);
  }

  recorder_settings::RecorderSettings s;
  s.fps = 30;
  s.height = 720;
  s.game_audio = true;
  s.microphone = true;
  s.call_voices_in_clips = true;
  s.capture_cursor = false;
  s.quality = Quality::Low;
  s.watermark_place = Corner::TopRight;
  const recorder::ChosenMonitor chosen{monitor(2560, 1440, 1), 1920, 12};
  // Every setting is copied into the configuration, together with the chosen monitor and its
  // origin. Called with an empty choice, as at the end, it holds no monitor.
  const CaptureConfig c = recorder::capture_config(s, "h264_nvenc", platform::ScreenSource::X11Grab, chosen,
                                                   std::filesystem::path("/w.png"));
  EXPECT_EQ(c.monitor, chosen.monitor);
  EXPECT_EQ(c.origin_x, 1920);
  EXPECT_EQ(c.origin_y, 12);
  EXPECT_EQ(c.encoder, "h264_nvenc");
  EXPECT_EQ(c.watermark_image, std::filesystem::path("/w.png"));
  EXPECT_EQ(c.fps, 30u);
  EXPECT_EQ(c.height, 720u);
  EXPECT_TRUE(c.game_audio && c.microphone && c.call_voices);
  EXPECT_FALSE(c.capture_cursor);
  EXPECT_EQ(c.quality, Quality::Low);
  EXPECT_EQ(c.watermark_place, Corner::TopRight);
  EXPECT_EQ(c.source, platform::ScreenSource::X11Grab);
  EXPECT_FALSE(recorder::capture_config(s, "x", platform::ScreenSource::X11Grab, {}, {}).monitor);
}

// Without a display the test pattern stands in for the screen, at the size the environment asks when it is a valid
// one: the pattern's input and the size the encoder's bit rate and watermark are worked out for agree.
TEST(CaptureArgs, TestPatternSizeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> asked;
    std::uint32_t w, h;
  };
  // Only a plain "WxH" is taken: both numbers even, at most 7680x4320, with no sign, no spaces, no
  // zero and no third field; anything else falls back to 1920x1080. The output width is still
  // capped at 1920.
  const Case cases[] = {
      {std::nullopt, 1920, 1080}, {"640x360", 640, 360},   {"2x2", 2, 2},          {"7680x4320", 7680, 4320},
      {"640x", 1920, 1080},       {"x360", 1920, 1080},    {"641x360", 1920, 1080}, {"640x360x24", 1920, 1080},
      {"0x0", 1920, 1080},        {"7682x360", 1920, 1080}, {"-640x360", 1920, 1080}, {"640 x360", 1920, 1080},
  };
  for (const auto& k : cases) {
    testing_support::ScopedEnv env({{"VELMORAK_TEST_PATTERN_SIZE", k.asked}});
    const std::string shown = k.asked.value_or("<unset>");
    auto c = base_config();
    c.monitor.reset();
    c.source = platform::ScreenSource::TestPattern;
    auto args = recorder::capture_args("/b", c, nullptr);
    EXPECT_EQ(arg_after(args, "-i"), fmt::format("testsrc2=size={}x{}:rate=60", k.w, k.h)) << shown;
    const auto size = recorder::output_size(c);
    EXPECT_EQ(size.width, std::min<std::uint32_t>(k.w, 1920)) << shown;
    // A chosen display keeps its own size whatever is asked.
    c.monitor = monitor(1280, 720);
    EXPECT_EQ(arg_after(recorder::capture_args("/b", c, nullptr), "-i"), "testsrc2=size=1280x720:rate=60") << shown;
  }
}

// The supervision's measure of footage falling behind the clock: segments closing every two seconds, whose last
// stamps (90 kHz) go on by as much while the encoder keeps up and by less while it falls behind.
TEST(FootageLag, GrowsOnlyWhileTheFootageFallsBehindTheClock) {
  using std::chrono::milliseconds;
  // The lag is the wall time since the best segment minus the stamp progress since it, at 90000
  // stamps a second. "A second behind": from 2 s to 4 s the stamps move 90000 (1 s) over 2 s of
  // wall time, giving 1000 ms, and by 6 s the lag is 2000 ms. In "slow start", 36000 to 306000 is
  // 3 s over 2 s, so the 4 s segment becomes the best one. Stamp differences are taken modulo
  // 2^33.
  constexpr std::uint64_t kWrap = 1ull << 33;
  const recorder::WallTime t0{std::chrono::seconds(1'800'000'000)};
  struct Step {
    double closed;          // seconds after t0
    std::uint64_t stamp;    // last stamp, 90 kHz
    std::int64_t lag_ms;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::uint64_t near_wrap = kWrap - 90000;
  const Case cases[] = {
      {"keeping up", {{2, 126000, 0}, {4, 306000, 0}, {6, 486000, 0}}},
      {"a second behind at each segment", {{2, 126000, 0}, {4, 216000, 1000}, {6, 306000, 2000}}},
      // A slow first segment (the encoder setting itself up) is not the best moment: the lag counts from the best.
      {"slow start, then keeping up", {{2, 36000, 0}, {4, 306000, 0}, {6, 486000, 0}, {8, 576000, 1000}}},
      {"across the 33-bit wrap", {{2, near_wrap, 0}, {4, (near_wrap + 180000) % kWrap, 0}, {6, 90000 + 90000, 1000}}},
      // The same segment again, or stamps that go back (a new run's), tell nothing: the lag stays as it was.
      {"stamps that do not go on", {{2, 126000, 0}, {4, 216000, 1000}, {6, 216000, 1000}, {8, 100, 1000}}},
  };
  for (const auto& c : cases) {
    recorder::FootageLag lag;
    for (const auto& s : c.steps) {
      const auto closed = t0 + std::chrono::duration_cast<recorder::WallTime::duration>(
                                   std::chrono::duration<double>(s.closed));
      const auto got = lag.observe(closed, s.stamp);
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_EQ(got->count(), s.lag_ms) << c.what << " at " << s.closed;
    }
  }
}
