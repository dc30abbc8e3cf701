// A cue played through a real sound server: what the null sink plays comes out of its monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "chime/chime.hpp"
#include "platform/sound.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;

TEST(CuesOnASoundServer, SaveCueReachesTheMonitorOfANullSink) {
  // The sound library keeps its cookie under the home: a private one.
  testing_support::TempHome home;
  for (const char* format : {"float32le", "s16le", "s32le", "s24le"}) {
    SCOPED_TRACE(format);
    // The null sink's monitor is the witness of what the sink played: without rewinds it hears the cue whole.
    auto server =
        testing_support::PulseServer::start({.format = format, .rate = 44100, .channels = 2, .rewinds = false});
    ASSERT_TRUE(server) << server.error();
    (*server)->use_here();
    // Recorded as it comes: the cue is short, and the recorder's whole blocks would hold back its end.
    platform::set_sound_host(platform::pulse_host(platform::RecordDelivery{20ms, 0ms, true, false}));
    std::uint32_t rate = 0;
    auto config = (*platform::sound_host()->default_output())->default_config();
    ASSERT_TRUE(config);
    // Devices are offered in float whatever the sink's own format: the server converts both ways.
    EXPECT_EQ(config->format, platform::SampleFormat::F32);
    std::vector<float> got;
    {
      auto host = platform::sound_host();
      auto device = host->default_output();
      std::mutex mu;
      platform::InputCallback<float> data = [&](std::span<const float> block, platform::CaptureTime) {
        std::lock_guard lock(mu);
        for (std::size_t i = 0; i + 1 < block.size(); i += 2) got.push_back(block[i]);
      };
      auto stream = (*device)->build_input(*config, data, [](const std::string&) {});
      ASSERT_TRUE(stream) << stream.error();
      ASSERT_TRUE((*stream)->play());
      ASSERT_TRUE(chime::play_now(chime::Chime::Save));
      // The monitor passes on what the sink played a little later, longer on a busy machine: the recording goes on
      // until the cue has ended in it too.
      EXPECT_TRUE(testing_support::eventually(
          [&] {
            std::lock_guard lock(mu);
            const auto last = std::find_if(got.rbegin(), got.rend(), [](float s) { return std::abs(s) > 1e-3f; });
            return last != got.rend() && last - got.rbegin() > static_cast<std::ptrdiff_t>(config->rate / 5);
          },
          10s))
          << "the cue never ended in the recording";
      stream->reset();
      rate = config->rate;
    }
    ASSERT_GT(got.size(), rate / 4);
    const double high = testing_support::tone_amplitude(got, rate, 1320.0);
    const double low = testing_support::tone_amplitude(got, rate, 880.0);
    const double off = testing_support::tone_amplitude(got, rate, 2000.0);
    EXPECT_GT(high, 5 * off) << high << " " << off;
    EXPECT_GT(low, 5 * off) << low << " " << off;
    // The cue arrives at its own level: the server's conversions kept its scale.
    auto peak_of = [](const std::vector<float>& v) {
      float peak = 0;
      for (float s : v) peak = std::max(peak, std::abs(s));
      return peak;
    };
    EXPECT_NEAR(peak_of(got), peak_of(chime::synthesize(chime::Chime::Save, rate)), 0.005);
  }
  platform::set_sound_host(nullptr);
}
