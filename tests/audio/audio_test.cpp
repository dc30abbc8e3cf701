// The pure pieces of the sound capture: the WAV header, the encoder's arguments and filter graph, the pacing rule,
// the sample conversions and the queue bound.
#include <gtest/gtest.h>

#include "audio/audio.hpp"
#include "platform/sound.hpp"

using audio::Kind;
using audio::Source;
using audio::TcpPort;

TEST(Wav, HeaderBytes) {
  const std::array<std::uint8_t, 44> expected{
      'R', 'I', 'F', 'F', 0xff, 0xff, 0xff, 0xff, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16, 0, 0, 0,          // fmt chunk size
      3, 0,                 // IEEE float
      2, 0,                 // channels
      0x80, 0xbb, 0, 0,     // 48000
      0x00, 0xdc, 0x05, 0,  // 48000 * 2 * 4 = 384000
      8, 0,                 // block align
      32, 0,                // bits per sample
      'd', 'a', 't', 'a', 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(audio::wav_header(48000, 2), expected);
  const auto mono = audio::wav_header(44100, 1);
  EXPECT_EQ(mono[22], 1);
  EXPECT_EQ(mono[28] | mono[29] << 8 | mono[30] << 16, 176400);
  EXPECT_EQ(mono[32], 4);
}

TEST(EncoderInputs, ArgumentsPerSource) {
  struct Case {
    Source source;
    std::vector<std::string> args;
  };
  // Every input gets seconds of packets of queue, so a slow encoder reads late instead of refusing the socket.
  auto wav = [](std::string bytes, std::string address) {
    return std::vector<std::string>{"-thread_queue_size", "1000", "-f", "wav", "-max_size", std::move(bytes), "-i",
                                    std::move(address)};
  };
  const Case cases[] = {
      {{48000, 2, TcpPort{41000}, Kind::Game}, wav("1920", "tcp://127.0.0.1:41000")},
      {{44100, 1, std::filesystem::path("/run/user/1000/velmorak-abc/microphone.sock"), Kind::Microphone},
       wav("1024", "unix:/run/user/1000/velmorak-abc/microphone.sock")},
      {{96000, 6, TcpPort{1}, Kind::Game}, wav("11520", "tcp://127.0.0.1:1")},
      // Five milliseconds of a mono device are fewer bytes than the encoder's least packet (1024): it gets that.
      {{100, 1, TcpPort{2}, Kind::Game}, wav("1024", "tcp://127.0.0.1:2")},
      {{48000, 1, TcpPort{3}, Kind::Microphone}, wav("1024", "tcp://127.0.0.1:3")},
      {{32000, 8, TcpPort{4}, Kind::Game}, wav("5120", "tcp://127.0.0.1:4")},
  };

  for (const auto& c : cases) EXPECT_EQ(audio::input_args({c.source}), c.args) << c.args.back();

  auto both = audio::input_args({cases[0].source, cases[1].source});
  ASSERT_EQ(both.size(), 16u);
  EXPECT_EQ(both[7], "tcp://127.0.0.1:41000");
  EXPECT_EQ(both[15], "unix:/run/user/1000/velmorak-abc/microphone.sock");
}

TEST(EncoderInputs, FilterGraph) {
  const std::string mix = "aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo";
  EXPECT_EQ(audio::filter(1, 1), "[1:a]" + mix + "[a0];[a0]anull[a]");
  EXPECT_EQ(audio::filter(1, 2), "[2:a]" + mix + "[a0];[a0]anull[a]");
  EXPECT_EQ(audio::filter(2, 1),
            "[1:a]aresample=48000,aformat=sample_fmts=fltp:channel_layouts=stereo[a0];[2:a]aresample=48000,aformat="
            "sample_fmts=fltp:channel_layouts=stereo[a1];[a0][a1]amix=inputs=2:duration=longest:normalize=0[a]");
  EXPECT_EQ(audio::filter(2, 2), "[2:a]" + mix + "[a0];[3:a]" + mix + "[a1];[a0][a1]amix=inputs=2:duration=longest:normalize=0[a]");

  audio::AudioCapture capture({{48000, 2, TcpPort{1}, Kind::Game}, {44100, 1, TcpPort{2}, Kind::Microphone}},
                              std::make_shared<std::atomic<bool>>(false));
  EXPECT_EQ(capture.filter(1), audio::filter(2, 1));
  EXPECT_EQ(capture.sources(), (std::vector<std::string>{"game", "microphone"}));
}

TEST(Pacing, BehindGivesSilenceAheadTrimsSteadyPasses) {
  // At 48000 Hz: slack 1920 frames (40 ms), ahead limit and least silence 960 (20 ms). Silence stays the slack (or
  // two deliveries) behind.
  struct Case {
    const char* what;
    std::uint64_t due, sent, queued, last;
    std::uint64_t silence, trim;
  };
  const Case cases[] = {
      {"steady: queue covers what is due", 48000, 47000, 1000, 480, 0, 0},
      {"slightly behind, within the slack", 48000, 46000, 100, 480, 0, 0},
      {"a silent device a second behind", 48000, 0, 0, 0, 48000 - 1920, 0},
      {"behind by more than the slack and a step", 10000, 7000, 0, 0, 3000 - 1920, 0},
      {"behind by less than a step past the slack", 10000, 7200, 0, 0, 0, 0},
      {"large deliveries widen the slack", 10000, 6000, 0, 2400, 0, 0},
      {"behind by more than two large deliveries and a step", 10000, 4000, 0, 2400, 6000 - 4800, 0},
      {"ahead by more than 20 ms: trimmed to what is due", 48000, 47000, 2000, 480, 0, 1000},
      {"ahead within 20 ms: kept", 48000, 47000, 1960, 480, 0, 0},
      {"ahead although the queue is short: trim only what is queued", 1000, 3000, 500, 480, 0, 500},
  };
  for (const auto& c : cases) {
    const auto step = audio::pace(c.due, c.sent, c.queued, c.last, 48000);
    EXPECT_EQ(step.silence, c.silence) << c.what;
    EXPECT_EQ(step.trim, c.trim) << c.what;
  }
  // At 44100 Hz the amounts round down to whole frames: slack 1764, step 882.
  EXPECT_EQ(audio::pace(10000, 7353, 0, 0, 44100).silence, 10000u - 7353u - 1764u);
  EXPECT_EQ(audio::pace(10000, 7354, 0, 0, 44100).silence, 0u);
}

// Where a delivered block belongs against what the stream has written: far off, silence or a cut; a little off
// (a device whose clock runs fast or slow), a stretch too small to hear; close, nothing.
TEST(Pacing, AlignByWhereTheBlockSounded) {
  // At 48000 Hz: 15 ms is 720 frames, 3 ms is 144.
  struct Case {
    const char* what;
    std::int64_t offset;
    std::uint64_t queued;
    std::uint64_t silence, trim;
    std::int64_t stretch;
  };
  const Case cases[] = {
      {"in place", 0, 9600, 0, 0, 0},
      {"within 3 ms", 144, 9600, 0, 0, 0},
      {"an outage: silence up to where the block sounded", 48000, 9600, 48000, 0, 0},
      {"just past the step", 721, 9600, 721, 0, 0},
      {"sounded before what was written: the stream's past is cut", -4800, 9600, 0, 4800, 0},
      {"a cut never takes more than is queued", -20000, 9600, 0, 9600, 0},
      {"slow device: frames repeated, at most one in 500", 600, 9600, 0, 0, 19},
      {"slightly slow: only the part beyond 3 ms", 150, 9600, 0, 0, 6},
      {"fast device: frames left out", -600, 9600, 0, 0, -19},
      {"a short take stretches nothing", 600, 400, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const auto step = audio::align(c.offset, c.queued, 48000);
    EXPECT_EQ(step.silence, c.silence) << c.what;
    EXPECT_EQ(step.trim, c.trim) << c.what;
    EXPECT_EQ(step.stretch, c.stretch) << c.what;
  }
  // After silence (a stream's first block, or the device's return) the block is laid exactly, however close.
  const Case after_silence[] = {
      {"in place", 0, 9600, 0, 0, 0},
      {"a little late: silence", 600, 9600, 600, 0, 0},
      {"a little early: cut", -600, 9600, 0, 600, 0},
      {"within 3 ms: still exact", 100, 9600, 100, 0, 0},
  };
  for (const auto& c : after_silence) {
    const auto step = audio::align(c.offset, c.queued, 48000, /*flowing=*/false);
    EXPECT_EQ(step.silence, c.silence) << c.what;
    EXPECT_EQ(step.trim, c.trim) << c.what;
    EXPECT_EQ(step.stretch, c.stretch) << c.what;
  }
}

// However far off the stream is (an hour, say, from a line a step of the wall clock moved), one turn lays no more
// silence than the queue holds: the rest comes in later turns, and the queued frames wait until it is through.
TEST(Pacing, SilenceComesAtMostTheQueuesBoundAtATurn) {
  const std::uint64_t bound = 2 * 48000;
  const auto far = audio::align(std::int64_t{48000} * 3600, 9600, 48000);
  EXPECT_EQ(far.silence, bound);
  EXPECT_EQ(far.trim, 0u);
  EXPECT_TRUE(far.hold);
  const auto last_part = audio::align(bound, 9600, 48000);
  EXPECT_EQ(last_part.silence, bound);
  EXPECT_FALSE(last_part.hold);
  EXPECT_FALSE(audio::align(48000, 9600, 48000).hold);
  EXPECT_EQ(audio::pace(std::uint64_t{48000} * 3600, 0, 0, 0, 48000).silence, bound);
}

TEST(Pacing, StretchRepeatsOrLeavesOutFramesEvenlyAfterTheSilence) {
  // Stereo frames numbered 0..9 after two frames of silence; both channels carry the frame's number.
  auto frames = [] {
    std::vector<float> v(4, 0.0f);
    for (int f = 0; f < 10; ++f) v.insert(v.end(), {float(f), float(f)});
    return v;
  };
  auto numbers = [](const std::vector<float>& v) {
    std::vector<int> n;
    for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
      EXPECT_EQ(v[i], v[i + 1]);  // channels stay together
      n.push_back(static_cast<int>(v[i]));
    }
    return n;
  };
  auto v = frames();
  audio::stretch(v, 2, 2, 2);
  EXPECT_EQ(numbers(v), (std::vector<int>{0, 0, 0, 1, 2, 2, 3, 4, 5, 6, 7, 7, 8, 9}));
  v = frames();
  audio::stretch(v, 2, 2, -2);
  EXPECT_EQ(numbers(v), (std::vector<int>{0, 0, 0, 1, 3, 4, 5, 6, 8, 9}));
  v = frames();
  audio::stretch(v, 2, 2, 0);
  EXPECT_EQ(v, frames());
}

// The device's reports of when its frames sounded are each a few milliseconds off; the line made of them is not, and
// it follows a device clock off its rate and a lasting jump, but not a lone stray report.
TEST(FrameClock, ASteadyLineThroughNoisyReports) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point(seconds(1000));
  const auto ms = [](double v) { return duration_cast<steady_clock::duration>(duration<double, std::milli>(v)); };
  const auto off_ms = [&](const platform::FrameClock& c, std::uint64_t frame, steady_clock::time_point truth) {
    return duration<double, std::milli>(c.time_of(frame) - truth).count();
  };
  struct Case {
    const char* what;
    double ppm;  // how far the device's clock runs off: frames sound (1 + ppm/1e6) times as long
  };
  for (const Case c : {Case{"on rate", 0}, Case{"1000 ppm slow", 1000}, Case{"1000 ppm fast", -1000}}) {
    platform::FrameClock clock(48000);
    const double frame_ms = 1000.0 / 48000 * (1 + c.ppm / 1e6);
    double worst = 0;
    // 120 s of reads every 20 ms, each report up to 6 ms off in a fixed pattern, a stray one 100 ms off.
    for (std::uint64_t i = 0; i < 6000; ++i) {
      const std::uint64_t frame = i * 960;
      const auto truth = t0 + ms(static_cast<double>(frame) * frame_ms);
      const double noise = (i == 3000) ? 100.0 : 6.0 * static_cast<double>(static_cast<int>(i * 7919 % 13) - 6) / 6;
      clock.report(frame, truth + ms(noise), truth + ms(30));
      if (i > 100) worst = std::max(worst, std::abs(off_ms(clock, frame, truth)));
    }
    EXPECT_LT(worst, 2.0) << c.what;
  }

  // The server changed its latency: reports 400 ms later from some point on; followed at once, half a second on.
  platform::FrameClock clock(48000);
  for (std::uint64_t i = 0; i < 200; ++i) clock.report(i * 960, t0 + ms(20.0 * i), t0 + ms(20.0 * i));
  for (std::uint64_t i = 200; i < 300; ++i) {
    clock.report(i * 960, t0 + ms(20.0 * i + 400), t0 + ms(20.0 * i));
    const double off = off_ms(clock, i * 960, t0 + ms(20.0 * i + 400));
    if (i < 224) {
      EXPECT_NEAR(off, -400, 1) << i;
    } else if (i >= 226) {
      EXPECT_NEAR(off, 0, 1) << i;
    }
  }
}

// The server stamps its timing reports with the wall clock. A report stamped before the clock was set back an hour and
// read after it seems made an hour in the future, and one across a step forward an hour before: either counts as made
// at most a quarter of a second ago, and the frames' times stay near the truth, from the line's second report on.
TEST(FrameClock, AStepOfTheWallClockMovesNothingFar) {
  using namespace std::chrono;
  const auto t0 = steady_clock::time_point(seconds(1000));
  const auto wall0 = system_clock::time_point(hours(24 * 365 * 50));
  for (const hours step : {hours(-1), hours(1)}) {
    platform::FrameClock clock(48000);
    double worst_ms = 0;
    // A report every 100 ms, read 5 ms after it was made; the clock steps between the making and the reading of
    // the second.
    for (int i = 0; i < 30; ++i) {
      const auto made = t0 + milliseconds(100 * i);
      const auto read = made + milliseconds(5);
      const auto stamp = wall0 + milliseconds(100 * i) + (i >= 2 ? step : hours(0));
      const auto wall_now = wall0 + milliseconds(100 * i + 5) + (i >= 1 ? step : hours(0));
      const auto frame = static_cast<std::uint64_t>(i) * 4800;
      clock.report(frame, platform::report_made(stamp, wall_now, read), read);
      worst_ms = std::max(worst_ms, std::abs(duration<double, std::milli>(clock.time_of(frame) - made).count()));
    }
    EXPECT_LT(worst_ms, 250) << "a step of " << step.count() << " h";
  }
  // An ordinary report: as old as its stamp says.
  const auto now = steady_clock::time_point(seconds(50));
  EXPECT_EQ(platform::report_made(wall0, wall0 + milliseconds(30), now), now - milliseconds(30));
}

TEST(Samples, ConversionPerFormat) {
  EXPECT_EQ(audio::to_float(0.25f), 0.25f);
  EXPECT_EQ(audio::to_float(-0.5), -0.5f);
  EXPECT_EQ(audio::to_float(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(audio::to_float(std::int16_t{16384}), 0.5f);
  EXPECT_EQ(audio::to_float(std::uint16_t{32768}), 0.0f);
  EXPECT_EQ(audio::to_float(std::uint16_t{0}), -1.0f);
  EXPECT_EQ(audio::to_float(std::uint16_t{49152}), 0.5f);
  EXPECT_EQ(audio::to_float(std::int32_t{-2147483647 - 1}), -1.0f);
  EXPECT_EQ(audio::to_float(std::int32_t{1 << 30}), 0.5f);
}

TEST(Samples, QueueKeepsTheNewestTwoSeconds) {
  audio::Captured captured;
  const std::size_t max = 2 * 100 * 2;  // two seconds at 100 Hz stereo
  std::vector<std::int16_t> block(300);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i);
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  audio::append(captured, block.data(), block.size(), max, t0, 100, 2);
  audio::append(captured, block.data(), block.size(), max, t0 + std::chrono::milliseconds(1500), 100, 2);
  EXPECT_EQ(captured.queue.size(), max);
  // The head's time follows the frames that went: 100 frames, one second at 100 Hz.
  EXPECT_EQ(captured.head, t0 + std::chrono::seconds(1));
  EXPECT_EQ(captured.last_delivery, 300u);
  EXPECT_EQ(captured.queue.back(), 299.0f / 32768.0f);
  EXPECT_EQ(captured.queue.front(), 200.0f / 32768.0f);  // the oldest 200 samples went
}

// The delivery of a recording: blocks of several of the server's fragments, all counted in whole frames of the
// stream, and short: the encoder reads the picture no further than the sound it has, and its screen input holds
// 8 grabs (133 ms at 60 fps) before the grabs wait, while silence for a device that delivers nothing stays two
// blocks and a 20 ms step behind.
TEST(Delivery, BlocksAndFragmentsInWholeFrames) {
  const platform::RecordDelivery used = platform::record_delivery();
  EXPECT_GE(used.block, used.fragment * 2);
  EXPECT_LE(used.block * 2 + std::chrono::milliseconds(20), std::chrono::milliseconds(133));
  EXPECT_TRUE(used.adjust_latency);
  struct Case {
    std::chrono::microseconds fragment;
    std::uint32_t rate;
    std::uint16_t channels;
    std::uint32_t sample_bytes;
    std::uint32_t bytes;
  };
  const Case cases[] = {
      {std::chrono::milliseconds(100), 48000, 2, 4, 4800 * 8},
      {std::chrono::milliseconds(100), 44100, 1, 4, 4410 * 4},
      {std::chrono::milliseconds(20), 44100, 2, 4, 882 * 8},
      {std::chrono::milliseconds(100), 11025, 6, 2, 1102 * 12},  // 1102.5 frames: whole frames only
      {std::chrono::milliseconds(100), 5, 1, 4, 4},              // less than a frame: one frame
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::fragment_bytes(c.fragment, c.rate, c.channels, c.sample_bytes), c.bytes)
        << c.rate << " Hz, " << c.channels << " channels";
}
