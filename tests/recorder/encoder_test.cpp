/*
 * Tests how the encoder is chosen and where the ffmpeg program is looked up. Each pick_encoder
 * call runs inside pick, which records stderr around the call so the exact diagnostic lines can be
 * compared with the result. Env sets a variable for one scope and puts it back afterwards. The
 * fake program's behaviour comes from FAKE_ENCODER_SCENARIO, and its runs land in the log named by
 * FAKE_ENCODER_LOG.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include "recorder/internal.hpp"
#include "support/encoder_log.hpp"
#include "support/temp_home.hpp"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Sets a variable for the life of the object. Destruction restores the earlier value, or unsets
// the variable if it had none, so nested Envs on one name unwind in reverse order.
struct Env {
  Env(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string before setenv, because setenv may overwrite the
    // storage that getenv returned.
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~Env() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

struct Picked {
  base::Result<std::string> encoder;
  std::string diagnostics;
};

Picked pick(const std::filesystem::path& program) {
  ::testing::internal::CaptureStderr();
  auto r = recorder::pick_encoder(program);
  return {r, ::testing::internal::GetCapturedStderr()};
}

// Every fallback to libx264 ends with this exact line.
constexpr const char* kFallback = "recorder: no hardware encoder works, encoding on the processor (libx264)\n";

}  // namespace

TEST(PickEncoder, RealFfmpegFallsBackToLibx264) {
  // Expects the machine's ffmpeg to reject h264_videotoolbox, so the pick falls through to libx264
  // and prints the reason before the fallback line.
  auto p = pick("ffmpeg");
  ASSERT_TRUE(p.encoder) << p.encoder.error();
  EXPECT_EQ(*p.encoder, "libx264");
  EXPECT_THAT(p.diagnostics, HasSubstr("recorder: h264_videotoolbox is not usable: "));
  EXPECT_THAT(p.diagnostics, ::testing::EndsWith(kFallback));
}

TEST(PickEncoder, FakeScenarios) {
  testing_support::TempDir dir;
  // Set once for the whole loop, so the runs from every case go into one log.
  Env log("FAKE_ENCODER_LOG", (dir.path() / "log").native());
  struct Case {
    const char* scenario;
    std::string encoder;  // or the error
    std::string diagnostics;
  };
  const Case cases[] = {
      {"broken", "ffmpegMissing", ""},
      {"probe-ok", "h264_videotoolbox", ""},
      {"probe-blank", "libx264", std::string("recorder: h264_videotoolbox is not usable: device busy\n") + kFallback},
      {"probe-silent", "libx264", kFallback},
      {"", "libx264", std::string("recorder: h264_videotoolbox is not usable: Unknown encoder 'h264_videotoolbox'\n") +
                          kFallback},
  };
  for (const auto& c : cases) {
    Env scenario("FAKE_ENCODER_SCENARIO", c.scenario);
    auto p = pick(testing_support::fake_encoder());
    // When the pick fails, its error text is compared with the same field; for example, "broken"
    // gives ffmpegMissing and prints nothing.
    EXPECT_EQ(p.encoder ? *p.encoder : p.encoder.error(), c.encoder) << c.scenario;
    EXPECT_EQ(p.diagnostics, c.diagnostics) << c.scenario;
  }
  auto all = testing_support::runs(dir.path() / "log");
  // The first logged run is a -version check. The third is the probe: five black 640x360 frames
  // encoded with h264_videotoolbox into the null output.
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[0].args, std::vector<std::string>{"-version"});
  EXPECT_EQ(all[2].args, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                   "color=black:s=640x360:r=30", "-frames:v", "5", "-pix_fmt", "nv12",
                                                   "-c:v", "h264_videotoolbox", "-f", "null", "-"}));
}

TEST(PickEncoder, ProgramVanishingAfterTheCheck) {
  testing_support::TempDir dir;
  auto copy = dir.path() / "ffmpeg";
  // The fake runs from a private copy, so this scenario can make that copy disappear after the
  // existence check.
  std::filesystem::copy_file(testing_support::fake_encoder(), copy);
  Env scenario("FAKE_ENCODER_SCENARIO", "vanish");
  auto p = pick(copy);
  EXPECT_EQ(p.encoder.value_or("error"), "libx264");
  EXPECT_EQ(p.diagnostics, kFallback);
}

TEST(PickEncoder, MissingProgram) {
  // Both an empty path and a path that does not exist fail as ffmpegMissing.
  EXPECT_EQ(recorder::pick_encoder("").error(), "ffmpegMissing");
  EXPECT_EQ(recorder::pick_encoder("/nonexistent/ffmpeg").error(), "ffmpegMissing");
}

TEST(FfmpegPath, EnvironmentFirst) {
  {
    Env e("VELMORAK_FFMPEG", "/opt/x/ffmpeg");
    EXPECT_EQ(recorder::ffmpeg_path(), "/opt/x/ffmpeg");
  }
  {
    // The variable wins even when it is set to an empty string.
    Env e("VELMORAK_FFMPEG", "");
    EXPECT_EQ(recorder::ffmpeg_path(), "");
  }
  ::unsetenv("VELMORAK_FFMPEG");
  EXPECT_EQ(recorder::ffmpeg_path(), "ffmpeg");  // nothing named ffmpeg beside the test program
}
