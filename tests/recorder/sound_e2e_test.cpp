// The real binary under Xvfb with the real encoder and a private sound server: the game's sound and the microphone
// end up in a saved clip.
#include <gtest/gtest.h>

#include <fstream>

#include "recorder/internal.hpp"
#include "support/xvfb.hpp"
#include "support/app_process.hpp"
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
