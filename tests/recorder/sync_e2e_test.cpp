// The real binary with the real encoder, the test pattern and a tone on a private sound server, in real time: a 16 s
// clip and a session longer than the ring of segments keep picture and sound in step to their ends.
#include <gtest/gtest.h>

#include "recorder/internal.hpp"
#include "support/app_process.hpp"
#include "support/av_sync.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/xvfb.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(SyncEndToEnd, ClipAndSessionKeepPictureAndSoundInStep) {
  // The display only gives the recording its size; the picture is the test pattern.
  auto x = testing_support::Xvfb::start("320x240x24");
  ASSERT_TRUE(x) << x.error();
  auto server = testing_support::PulseServer::start();
  ASSERT_TRUE(server) << server.error();
  testing_support::TempHome home;
  home.write_settings({{"clipSeconds", 16}, {"autoClip", false}, {"autoClipDota", false}, {"fps", 60},
                       {"soundEffects", false}, {"gameAudio", true}, {"microphone", false}, {"watermark", false}});
  auto env = home.env();
  env.emplace_back("DISPLAY", x->display());
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  env.emplace_back("VELMORAK_SCREEN_SOURCE", "testsrc");
  for (auto& e : (*server)->env()) env.push_back(e);
  testing_support::AppProcess app({}, env);
  auto tone = (*server)->play_tone("game", 1000.0, 200);
  ASSERT_TRUE(tone) << tone.error();

  auto started = app.command("recorder_start", nlohmann::json::object(), 60s);
  ASSERT_TRUE(started.contains("ok")) << started.dump() << app.stderr_text();
  ASSERT_EQ(started["ok"]["audio"], nlohmann::json{"game"}) << app.stderr_text();
  auto opened = app.command("recorder_session");
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();

  // Nine finished segments and the one being written: the clip has its 16 s.
  const fs::path buffer = home.local_data() / "buffer";
  ASSERT_TRUE(testing_support::eventually([&] { return recorder::segments(buffer).size() >= 10; }, 120s))
      << app.stderr_text();
  auto saved = app.command("recorder_save_clip", nlohmann::json::object(), 60s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app.stderr_text();
  ASSERT_TRUE(app.wait_event("recorder://clip-saved", 10s));
  const auto clip = testing_support::av_sync(saved["ok"]["path"].get<std::string>());
  EXPECT_EQ(clip.error, "");
  EXPECT_NEAR(clip.picture_end, 16.0, 0.5) << describe(clip);
  EXPECT_LE(clip.picture_gaps, clip.frame) << describe(clip);
  EXPECT_LE(std::abs(clip.drift()), 0.040) << describe(clip);
  EXPECT_LE(std::abs(clip.sound_gaps), clip.frame) << describe(clip);

  ASSERT_TRUE(testing_support::eventually([&] {
    auto st = app.command("recorder_status")["ok"]["sessionSeconds"];
    // Past the ring of twelve segments (24 s): the session's first parts are kept by the session alone.
    return st.is_number() && st.get<double>() >= 32;
  }, 120s));
  auto closed = app.command("recorder_session");
  ASSERT_TRUE(closed.contains("ok")) << closed.dump();
  auto session = app.wait_event("recorder://clip-saved", 60s);
  ASSERT_TRUE(session) << app.stderr_text();
  EXPECT_EQ((*session)["session"], true);
  const auto whole = testing_support::av_sync((*session)["path"].get<std::string>());
  EXPECT_EQ(whole.error, "");
  EXPECT_GE(whole.picture_end, 30.0) << describe(whole);
  EXPECT_LE(whole.picture_gaps, whole.frame) << describe(whole);
  EXPECT_LE(std::abs(whole.drift()), 0.040) << describe(whole);
  EXPECT_LE(std::abs(whole.sound_gaps), whole.frame) << describe(whole);

  app.command("recorder_stop");
  app.control("quit");
  EXPECT_EQ(app.wait_exit(20s), 0);
}
