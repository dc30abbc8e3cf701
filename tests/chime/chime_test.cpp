// The cues: their samples, the conversions for each output format, and playing on fake devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <thread>

#include "chime/chime.hpp"
#include "platform/fake_sound.hpp"
#include "support/temp_home.hpp"

using chime::Chime;
using namespace std::chrono_literals;
using platform::FakeDeviceSetup;
using platform::FakeSoundHost;
using platform::SampleFormat;

namespace {

// Fake output device with the given rate, channel count and format, delivering 256-frame blocks
// every 5ms.
FakeDeviceSetup device(std::uint32_t rate, std::uint16_t channels, SampleFormat format) {
  FakeDeviceSetup d;
  d.config = {rate, channels, format};
  d.period = 5ms;
  d.frames_per_block = 256;
  return d;
}

}  // namespace

TEST(Cues, NoteLengthsFirstSamplesAndPeak) {
  struct Case {
    Chime cue;
    std::uint32_t rate;
    std::vector<std::size_t> notes;
  };
  // Note lengths are whole-millisecond durations converted at each rate: Save is 90ms and 160ms,
  // so 4320 and 7680 at 48000, or 3969 and 7056 at 44100.
  const Case cases[] = {
      {Chime::Save, 48000, {4320, 7680}},        {Chime::Ace, 48000, {3840, 3840, 3840, 13440}},
      {Chime::Error, 48000, {5760, 10560}},      {Chime::Save, 44100, {3969, 7056}},
      {Chime::Ace, 44100, {3528, 3528, 3528, 12348}}, {Chime::Error, 44100, {5292, 9702}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(chime::name(c.cue)) + " at " + std::to_string(c.rate));
    const auto samples = chime::synthesize(c.cue, c.rate);
    std::size_t total = 0;
    for (std::size_t n : c.notes) {
      ASSERT_LT(total, samples.size());
      // The notes sit back to back, so each running total is where the next note starts.
      EXPECT_EQ(samples[total], 0.0f);  // every note starts at phase 0 and envelope 0
      EXPECT_NE(samples[total + 1], 0.0f);
      total += n;
    }
    // The notes have no gaps and no tail, so their lengths sum to the whole cue.
    EXPECT_EQ(samples.size(), total);
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    // Every sample is scaled by 0.27, so the peak can reach but not pass it.
    EXPECT_LE(peak, 0.27f);
    EXPECT_GT(peak, 0.2f);
  }
  // The attack lasts 240 samples at 48000: the envelope is still rising just before it ends.
  const auto save = chime::synthesize(Chime::Save, 48000);
  // Sample 120 is halfway through the 240-sample attack, which matches the factor 0.5. It is
  // multiplied by the decay exp(-4·120/4320) over the 4320-sample note, the 0.27 gain, and the 880
  // Hz sine at 120/48000 seconds.
  const float expected = std::sin(880.0f * 6.2831855f * 120.0f / 48000.0f) *
                         (0.5f * std::exp(120.0f * -4.0f / 4320.0f)) * 0.27f;
  EXPECT_FLOAT_EQ(save[120], expected);
}

TEST(Cues, OutputConversions) {
  // Signed 16-bit scales by 32768: 0.5 gives 16384, and -1.0 gives -32768.
  EXPECT_EQ(chime::to_output(0.5f, std::int16_t{}), 16384);
  EXPECT_EQ(chime::to_output(-1.0f, std::int16_t{}), -32768);
  // 1.0 × 32768 would be 32768, one past the largest value, so it is clamped to 32767.
  EXPECT_EQ(chime::to_output(1.0f, std::int16_t{}), 32767);    // clamped
  // -0.99999 × 32768 is about -32767.67, and conversion drops the fraction.
  EXPECT_EQ(chime::to_output(-0.99999f, std::int16_t{}), -32767);  // truncated toward zero
  // Unsigned 16-bit shifts the signed value up by 32768: 0.5 gives 16384 + 32768 = 49152, and -1.0
  // gives 0.
  EXPECT_EQ(chime::to_output(0.5f, std::uint16_t{}), 49152);
  EXPECT_EQ(chime::to_output(0.0f, std::uint16_t{}), 32768);
  EXPECT_EQ(chime::to_output(-1.0f, std::uint16_t{}), 0);
  // 32-bit scales by 2^31: 0.5 gives 2^30, and 1.0 gives 2^31, which saturates to the largest
  // value.
  EXPECT_EQ(chime::to_output(0.5f, std::int32_t{}), 1 << 30);
  EXPECT_EQ(chime::to_output(1.0f, std::int32_t{}), 2147483647);  // saturated
  EXPECT_EQ(chime::to_output(-1.0f, std::int32_t{}), -2147483647 - 1);
  // Float formats take the sample unchanged.
  EXPECT_EQ(chime::to_output(0.25f, double{}), 0.25);
  EXPECT_EQ(chime::to_output(0.25f, float{}), 0.25f);
}

TEST(Cues, BufferFillRepeatsEachSampleOnEveryChannelThenSilence) {
  const std::vector<float> samples{0.5f, -0.5f};
  std::vector<std::int16_t> stereo(6, 7);
  // Three stereo frames hold sample 0, sample 1, then silence. The return value is the start
  // position plus the frames written, so 0 + 3.
  EXPECT_EQ(chime::fill(std::span(stereo), samples, 0, 2), 3u);
  EXPECT_EQ(stereo, (std::vector<std::int16_t>{16384, 16384, -16384, -16384, 0, 0}));

  std::vector<std::uint16_t> six(12, 7);
  // Starting at sample 1 (-0.5 gives 16384 unsigned), the second frame is silence, which for
  // unsigned samples is the midpoint 32768. The result is 1 + 2.
  EXPECT_EQ(chime::fill(std::span(six), samples, 1, 6), 3u);
  EXPECT_EQ(six, (std::vector<std::uint16_t>{16384, 16384, 16384, 16384, 16384, 16384, 32768, 32768, 32768, 32768,
                                             32768, 32768}));

  // A frame cut short by the end of the buffer still takes one sample; zero channels count as one.
  std::vector<float> odd(3, 7.0f);
  // Three slots at two channels give one full frame and one cut to a single sample: 2 frames.
  EXPECT_EQ(chime::fill(std::span(odd), samples, 0, 2), 2u);
  EXPECT_EQ(odd, (std::vector<float>{0.5f, 0.5f, -0.5f}));
  std::vector<double> mono(3, 7.0);
  EXPECT_EQ(chime::fill(std::span(mono), samples, 0, 0), 3u);
  EXPECT_EQ(mono, (std::vector<double>{0.5, -0.5, 0.0}));
  std::vector<std::int32_t> none;
  // An empty buffer writes nothing, so the start position 2 comes back unchanged.
  EXPECT_EQ(chime::fill(std::span(none), samples, 2, 2), 2u);
}

TEST(Cues, PlayNowOnFakeDevices) {
  {
    auto host = std::make_shared<FakeSoundHost>();
    platform::UseSoundHost use(host);
    // A host with no output device at all.
    EXPECT_EQ(chime::play_now(Chime::Error).error(), "no output device");
  }
  {
    auto host = std::make_shared<FakeSoundHost>();
    host->output = device(48000, 2, SampleFormat::U8);
    platform::UseSoundHost use(host);
    // U8 is refused before any stream is built.
    EXPECT_EQ(chime::play_now(Chime::Save).error(), "unsupported sample format U8");
    EXPECT_EQ(host->state->streams_built, 0);
  }
  {
    auto host = std::make_shared<FakeSoundHost>();
    host->output = device(48000, 2, SampleFormat::I16);
    // `play_error` makes starting playback fail; the stream is still closed afterwards.
    host->output->play_error = "device gone";
    platform::UseSoundHost use(host);
    EXPECT_EQ(chime::play_now(Chime::Save).error(), "device gone");
    EXPECT_EQ(host->state->open_streams, 0);
  }
  // A stereo 16-bit device gets every sample twice, then silence; the call ends soon after the cue.
  auto host = std::make_shared<FakeSoundHost>();
  host->output = device(48000, 2, SampleFormat::I16);
  platform::UseSoundHost use(host);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(chime::play_now(Chime::Save));
  // Save lasts 12000 samples, 250ms at 48000, so 2s is a loose upper bound.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(host->state->open_streams, 0);
  const auto samples = chime::synthesize(Chime::Save, 48000);
  std::vector<double> played;
  {
    // The fake device's thread writes `played`, so it is copied under the same mutex.
    std::lock_guard lock(host->state->mu);
    played = host->state->played;
  }
  // Each sample fills two slots, one per channel.
  ASSERT_GE(played.size(), samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    ASSERT_EQ(played[2 * i], chime::to_output(samples[i], std::int16_t{})) << i;
    ASSERT_EQ(played[2 * i + 1], played[2 * i]) << i;
  }
  // Everything past the cue is the silence that `fill` adds.
  for (std::size_t i = samples.size() * 2; i < played.size(); ++i) ASSERT_EQ(played[i], 0.0) << i;
}

TEST(Cues, PlayReportsAFailureOnStandardErrorOnly) {
  auto host = std::make_shared<FakeSoundHost>();
  platform::UseSoundHost use(host);
  // Standard error goes to a file for the while, so the cue thread's line can be waited for.
  testing_support::TempDir dir;
  const auto file = dir.path() / "stderr";
  // Descriptor 2 is duplicated first so the real standard error can be restored.
  const int saved = ::dup(2);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  const auto began = std::chrono::steady_clock::now();
  // `play` returns at once and plays on another thread, which writes the failure line when there
  // is no device.
  chime::play(Chime::Error);
  const bool quick = std::chrono::steady_clock::now() - began < 100ms;
  auto read = [&] {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((text = read()).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ::dup2(saved, 2);
  ::close(saved);
  EXPECT_TRUE(quick);
  EXPECT_EQ(text, "chime: Error not played: no output device\n");
}
