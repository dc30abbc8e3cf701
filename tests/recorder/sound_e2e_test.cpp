// The real binary under Xvfb with the real encoder and a private sound server: the game's sound and the microphone
// end up in a saved clip.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "recorder/internal.hpp"
#include "support/xvfb.hpp"
#include "support/app_process.hpp"
#include "support/procs.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SoundEndToEnd, GameSoundAndMicrophoneAreInTheSavedClip) {
  constexpr double kGameTone = 1000.0;
  constexpr double kMicTone = 600.0;
  for (bool microphone : {true, false}) {
    SCOPED_TRACE(microphone ? "microphone on" : "microphone off");
    // The home first: nothing started after it reaches the real one.
    testing_support::TempHome home;
    auto x = testing_support::Xvfb::start("320x240x24");
    ASSERT_TRUE(x) << "Xvfb did not start";
    auto server = testing_support::PulseServer::start({"s16le", 44100, 2, true});
    ASSERT_TRUE(server) << server.error();
    fs::create_directories(home.config());
    std::ofstream(home.config() / "recorder.json")
        << R"({"clipSeconds":6,"startOnLaunch":false,"autoClip":false,"autoClipDota":false,"fps":15,)"
        << R"("soundEffects":false,"gameAudio":true,"microphone":)" << (microphone ? "true" : "false") << "}";
    auto env = home.env();
    env.emplace_back("DISPLAY", x->display());
    env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
    env.emplace_back("VELMORAK_SCREEN_SOURCE", "x11grab");
    for (auto& e : (*server)->env()) env.push_back(e);
    testing_support::AppProcess app({}, env);

    auto game = (*server)->play_tone("game", kGameTone, 60);
    ASSERT_TRUE(game) << game.error();
    auto mic = (*server)->play_tone("mic", kMicTone, 60);
    ASSERT_TRUE(mic) << mic.error();

    auto started = app.command("recorder_start", nlohmann::json::object(), 60s);
    ASSERT_TRUE(started.contains("ok")) << started.dump() << app.stderr_text();
    const auto expected_sources =
        microphone ? nlohmann::json{"game", "microphone"} : nlohmann::json{"game"};
    EXPECT_EQ(started["ok"]["audio"], expected_sources) << app.stderr_text();
    auto buffer = home.local_data() / "buffer";
    ASSERT_TRUE(testing_support::eventually([&] { return recorder::segments(buffer).size() >= 4; }, 60s))
        << app.stderr_text();

    auto saved = app.command("recorder_save_clip", nlohmann::json::object(), 60s);
    ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app.stderr_text();
    const fs::path video = saved["ok"]["path"].get<std::string>();
    app.command("recorder_stop");
    app.control("quit");
    EXPECT_EQ(app.wait_exit(20s), 0);

    const auto samples = testing_support::decode_audio(video, 48000);
    ASSERT_GT(samples.size(), 48000u * 3) << "the clip has no sound track of some seconds";
    // Judged in tenths of a second: on a busy machine the tone players and the capture may leave gaps of silence,
    // which would dilute a level taken over the whole clip. The game's tone must be plainly there for at least a
    // second in all, alone at its frequency; the microphone's tone there exactly when it was switched on.
    constexpr std::size_t kWindow = 4800;
    std::size_t game_windows = 0, mic_windows = 0;
    double loudest_mic = 0;
    for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
      const std::vector<float> window(samples.begin() + at, samples.begin() + at + kWindow);
      const double game_level = testing_support::tone_amplitude(window, 48000, kGameTone);
      const double mic_level = testing_support::tone_amplitude(window, 48000, kMicTone);
      const double off_level = testing_support::tone_amplitude(window, 48000, 1500.0);
      loudest_mic = std::max(loudest_mic, mic_level);
      game_windows += game_level > 0.05 && game_level > 20 * off_level;
      mic_windows += mic_level > 0.05;
    }
    EXPECT_GE(game_windows, 10u);
    if (microphone) {
      EXPECT_GE(mic_windows, 10u);
    } else {
      EXPECT_LT(loudest_mic, 0.01) << loudest_mic;
    }
  }
}

namespace {

struct SoundApp {
  std::unique_ptr<testing_support::Xvfb> x;
  testing_support::TempHome home;
  std::unique_ptr<testing_support::AppProcess> app;

  SoundApp(const testing_support::PulseServer& server, const std::string& settings) {
    auto display = testing_support::Xvfb::start("320x240x24");
    if (display) x = std::make_unique<testing_support::Xvfb>(std::move(*display));
    fs::create_directories(home.config());
    std::ofstream(home.config() / "recorder.json") << settings;
    auto env = home.env();
    if (x) env.emplace_back("DISPLAY", x->display());
    env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
    env.emplace_back("VELMORAK_SCREEN_SOURCE", "x11grab");
    for (auto& e : server.env()) env.push_back(e);
    app = std::make_unique<testing_support::AppProcess>(std::vector<std::string>{}, env);
  }

  fs::path buffer() const { return home.local_data() / "buffer"; }
  nlohmann::json audio() { return app->command("recorder_status")["ok"]["audio"]; }
  // Waits for `count` segments more than the buffer holds now.
  bool more_segments(std::size_t count) {
    const std::size_t now = recorder::segments(buffer()).size();
    return testing_support::eventually([&] { return recorder::segments(buffer()).size() >= now + count; }, 60s);
  }
};


// The level of a tone in each tenth of a second where it is plainly there, the median of them, and in how many
// tenths it is. Where the sound is missing for a while (a tone player or the capture falling behind on a busy machine,
// the capture's two-second queue letting go of what the encoder did not take in time) the level is not diluted: such
// stretches are silence, left out here.
struct ToneLevel {
  double median = 0;
  std::size_t windows = 0;
};
ToneLevel level_where_present(const std::vector<float>& samples, double frequency) {
  constexpr std::size_t kWindow = 4800;
  std::vector<double> levels;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    const std::vector<float> window(samples.begin() + at, samples.begin() + at + kWindow);
    const double level = testing_support::tone_amplitude(window, 48000, frequency);
    if (level > 0.05) levels.push_back(level);
  }
  if (levels.empty()) return {};
  std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
  return {levels[levels.size() / 2], levels.size()};
}

}  // namespace

// A server with one sink and no input device names the sink's monitor its default source; that is no microphone, so
// the game's sound is in the clip once, not twice.
TEST(SoundEndToEnd, WithoutAnInputDeviceTheGameSoundIsInTheClipOnce) {
  auto server = testing_support::PulseServer::start({"float32le", 48000, 2, false});
  ASSERT_TRUE(server) << server.error();
  SoundApp s(**server,
             R"({"clipSeconds":6,"startOnLaunch":false,"autoClip":false,"autoClipDota":false,"fps":15,)"
             R"("soundEffects":false,"gameAudio":true,"microphone":true})");
  ASSERT_TRUE(s.x) << "Xvfb did not start";
  // Two tones, a fifth apart: a copy of the sound mixed in at any delay changes the level of at least one of them
  // by far more than the tolerance (at a delay that leaves one tone's level as it was, the other's is near nothing
  // or near double).
  constexpr double kTones[] = {1000, 1500};
  std::vector<base::Child> players;
  for (double tone : kTones) {
    auto player = (*server)->play_tone("game", tone, 120);
    ASSERT_TRUE(player) << player.error();
    players.push_back(std::move(*player));
  }
  auto started = s.app->command("recorder_start", nlohmann::json::object(), 60s);
  ASSERT_TRUE(started.contains("ok")) << started.dump() << s.app->stderr_text();
  EXPECT_EQ(started["ok"]["audio"], nlohmann::json{"game"});
  EXPECT_NE(s.app->stderr_text().find("audio: no microphone sound: no microphone\n"), std::string::npos)
      << s.app->stderr_text();
  ASSERT_TRUE(testing_support::eventually([&] { return recorder::segments(s.buffer()).size() >= 4; }, 60s));
  auto saved = s.app->command("recorder_save_clip", nlohmann::json::object(), 60s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << s.app->stderr_text();
  s.app->command("recorder_stop");
  const auto samples = testing_support::decode_audio(saved["ok"]["path"].get<std::string>(), 48000);
  ASSERT_GT(samples.size(), 48000u * 3);
  for (double tone : kTones) {
    SCOPED_TRACE(tone);
    // ffmpeg's sine plays at 1/8 on both channels, which the mono decoding adds at 1/sqrt(2) each; recorded twice
    // it would be up to twice that, depending on the delay between the copies.
    const ToneLevel level = level_where_present(samples, tone);
    EXPECT_GE(level.windows, 10u);
    EXPECT_NEAR(level.median, 0.125 * std::sqrt(2.0), 0.04);
  }
}

// The sound server is away when the recording starts, comes, goes and comes again, and the encoder is restarted on
// the way: the status lists the game sound only while it runs, and the clip, whose first part was recorded without
// any sound, keeps the sound of the later parts.
TEST(SoundEndToEnd, SoundFollowsTheServerAndTheClipKeepsTheLaterSound) {
  auto server = testing_support::PulseServer::start({"float32le", 48000, 2, false});
  ASSERT_TRUE(server) << server.error();
  (*server)->stop();
  SoundApp s(**server,
             R"({"clipSeconds":60,"startOnLaunch":false,"autoClip":false,"autoClipDota":false,"fps":15,)"
             R"("soundEffects":false,"gameAudio":true,"microphone":false})");
  ASSERT_TRUE(s.x) << "Xvfb did not start";
  auto started = s.app->command("recorder_start", nlohmann::json::object(), 60s);
  ASSERT_TRUE(started.contains("ok")) << started.dump() << s.app->stderr_text();
  EXPECT_EQ(started["ok"]["audio"], nlohmann::json::array());
  ASSERT_TRUE(s.more_segments(2)) << s.app->stderr_text();

  ASSERT_TRUE((*server)->launch());
  auto tone = (*server)->play_tone("game", 1000, 300);
  ASSERT_TRUE(tone) << tone.error();
  EXPECT_TRUE(testing_support::eventually([&] { return s.audio() == nlohmann::json{"game"}; }, 20s))
      << "the sound server's return went unnoticed\n" << s.app->stderr_text();

  // The encoder is restarted while sound is to be had.
  const auto encoders = testing_support::children_named(s.app->pid(), "ffmpeg");
  ASSERT_EQ(encoders.size(), 1u);
  ::kill(encoders[0], SIGKILL);
  ASSERT_TRUE(s.app->wait_stderr("recorder: restarting capture", 30s)) << s.app->stderr_text();
  ASSERT_TRUE(s.more_segments(2)) << s.app->stderr_text();
  EXPECT_EQ(s.audio(), nlohmann::json{"game"});

  // Away and back during the recording.
  tone = base::Child();
  (*server)->stop();
  EXPECT_TRUE(testing_support::eventually([&] { return s.audio() == nlohmann::json::array(); }, 20s))
      << "a source that ended is still listed";
  ASSERT_TRUE((*server)->launch());
  tone = (*server)->play_tone("game", 1000, 300);
  ASSERT_TRUE(tone) << tone.error();
  EXPECT_TRUE(testing_support::eventually([&] { return s.audio() == nlohmann::json{"game"}; }, 20s))
      << s.app->stderr_text();
  ASSERT_TRUE(s.more_segments(3)) << s.app->stderr_text();

  auto saved = s.app->command("recorder_save_clip", nlohmann::json::object(), 60s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << s.app->stderr_text();
  s.app->command("recorder_stop");
  const auto samples = testing_support::decode_audio(saved["ok"]["path"].get<std::string>(), 48000);
  ASSERT_GT(samples.size(), 48000u * 6) << "the clip lost its sound";
  // Its start is silence (no server yet), its end the tone played after the server's second return.
  const std::vector<float> head(samples.begin(), samples.begin() + 48000);
  const std::vector<float> tail(samples.end() - 48000 * 2, samples.end());
  EXPECT_LT(testing_support::tone_amplitude(head, 48000, 1000.0), 0.01);
  // Judged in tenths of a second: the capture follows the device's clock by repeating or leaving out a frame now
  // and then, which no listener hears but which a measure over seconds takes for a weaker tone.
  const ToneLevel end = level_where_present(tail, 1000.0);
  EXPECT_GE(end.windows, 10u);
  EXPECT_GT(end.median, 0.08);
}
