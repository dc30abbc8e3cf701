// Picture and sound stay in step across the joins of a clip and of a session: segments written by the real encoder
// with the capture's own arguments (a test pattern and a tone in place of the screen and the sound server, made
// faster than real time), joined by the product's join.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "base/process.hpp"
#include "recorder/internal.hpp"
#include "support/av_sync.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

recorder::CaptureConfig config(recorder_settings::Quality quality) {
  recorder::CaptureConfig c;
  c.monitor = MonitorInfo{"screen-0", 320, 240, true, 0};
  c.encoder = "libx264";
  c.segment_wrap = 94;
  c.fps = 60;  // the default rate
  c.quality = quality;
  c.source = platform::ScreenSource::TestPattern;
  return c;
}

// Runs the capture encoder for `seconds` of picture into `buffer`, numbering from `first`. The arguments are the
// capture's, with the pattern generated as fast as it can be and a tone as the sound.
::testing::AssertionResult record(const fs::path& buffer, const recorder::CaptureConfig& c, double seconds,
                                  std::uint64_t first = 0) {
  auto args = recorder::capture_args(buffer, c, nullptr, first);
  auto re = std::find(args.begin(), args.end(), "-re");
  if (re == args.end()) return ::testing::AssertionFailure() << "no paced input in " << fmt::format("{}", args.size());
  args.erase(re);
  auto an = std::find(args.begin(), args.end(), "-an");
  if (an == args.end()) return ::testing::AssertionFailure() << "the capture has sound already";
  an = args.erase(an);
  args.insert(an, {"-map", "1:a", "-c:a", "aac", "-b:a", "192k"});
  auto graph = std::find(args.begin(), args.end(), "-filter_complex");
  args.insert(graph, {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000"});
  args.insert(args.end() - 1, {"-t", fmt::format("{}", seconds)});
  base::Command cmd;
  cmd.program = "ffmpeg";
  cmd.args = args;
  cmd.capture_stdout = false;
  auto r = base::run(cmd, testing_support::scaled(std::chrono::milliseconds(static_cast<int>(seconds * 4000) + 30000)));
  if (!r) return ::testing::AssertionFailure() << r.error();
  if (!r->success()) return ::testing::AssertionFailure() << r->err;
  return ::testing::AssertionSuccess();
}

std::vector<fs::path> parts_of(const fs::path& buffer) {
  std::vector<fs::path> out;
  for (const auto& s : recorder::segments(buffer)) out.push_back(s.path);
  return out;
}

std::string describe(const testing_support::AvSync& s) {
  return fmt::format("{} frames of {:.4f} s, {} picture gaps of {:.4f} s in all, picture {:.4f}-{:.4f} s, sound "
                     "{:.4f}-{:.4f} s, sound gaps {:.4f} s",
                     s.frames, s.frame, s.gap_count, s.picture_gaps, s.picture_start, s.picture_end, s.sound_start,
                     s.sound_end, s.sound_gaps);
}

}  // namespace

// Where consecutive parts begin on one encoder clock (90 kHz, 33 bits), and where the clock starts again.
TEST(JoinSync, PartDurationsFollowTheEncoderClock) {
  using recorder::PartTimes;
  constexpr std::uint64_t s = 90000, start = 126000;  // an encoder's stamps begin 1.4 s in
  constexpr std::uint64_t wrap = 1ull << 33;
  auto part = [](std::uint64_t first, std::uint64_t length) {
    PartTimes t;
    t.first = first % wrap;
    t.last = (first + length) % wrap;
    return t;
  };
  using D = std::vector<std::optional<long>>;
  struct Case {
    const char* name;
    std::vector<PartTimes> parts;
    D micros;
  };
  const Case cases[] = {
      {"one run", {part(start, 2 * s - 3000), part(start + 2 * s, 2 * s - 3000), part(start + 4 * s + 3000, 1)},
       {2000000, 2033333, std::nullopt}},
      {"the next part begins a little before this one's last stamp (sound cut after the picture)",
       {part(start, 2 * s), part(start + 2 * s - 6000, 2 * s)}, {1933333, std::nullopt}},
      {"an encoder restart", {part(start + 20 * s, 2 * s), part(start, 2 * s)}, {std::nullopt, std::nullopt}},
      {"a restart after a run shorter than a part", {part(start, s / 4), part(start + 1000, 2 * s)},
       {std::nullopt, std::nullopt}},
      {"a pause of the clock longer than a second", {part(start, 2 * s), part(start + 4 * s, 2 * s)},
       {std::nullopt, std::nullopt}},
      {"the 33-bit clock wraps", {part(wrap - s, 2 * s - 3000), part(wrap + s, s)}, {2000000, std::nullopt}},
      {"a part without stamps", {PartTimes{}, part(start, s), PartTimes{}}, {std::nullopt, std::nullopt, std::nullopt}},
      {"rounding does not add up", {part(start, s), part(start + s + 1, s), part(start + 2 * s + 2, s), part(0, 0)},
       {1000011, 1000011, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = recorder::part_durations(c.parts);
    D micros;
    for (const auto& d : got) micros.push_back(d ? std::optional<long>(d->count()) : std::nullopt);
    EXPECT_EQ(micros, c.micros);
  }
  // Rounded from the run's start: a thousand parts of a tick over a second are a thousand seconds and 11111 us.
  std::vector<PartTimes> many;
  for (std::uint64_t k = 0; k <= 1000; ++k) many.push_back(part(start + k * (s + 1), s));
  long total = 0;
  for (const auto& d : recorder::part_durations(many)) total += d ? d->count() : 0;
  EXPECT_EQ(total, 1000011111);

  EXPECT_EQ(*recorder::concat_list({"/a.ts", "/b.ts", "/c.ts"},
                                   {std::chrono::microseconds(2005333), std::nullopt, std::chrono::microseconds(7)}),
            "file '/a.ts'\nduration 2.005333\nfile '/b.ts'\nfile '/c.ts'\nduration 0.000007\n");
}

// The stamps read from real parts are the ones the probe reads, and a part that is not MPEG-TS shows none.
TEST(JoinSync, PartTimesMatchTheProbe) {
  testing_support::TempDir dir;
  ASSERT_TRUE(record(dir.path(), config(recorder_settings::Quality::High), 4.5));
  const auto parts = parts_of(dir.path());
  ASSERT_GE(parts.size(), 2u);
  for (const auto& p : parts) {
    const bool whole = p != parts.back();  // the run ended half a second into the last
    base::Command probe;
    probe.program = "ffprobe";
    probe.args = {"-v", "error", "-show_entries", "format=start_time", "-of", "csv=p=0", p.native()};
    auto r = base::run(probe, testing_support::scaled(20s));
    ASSERT_TRUE(r && r->success());
    const auto t = recorder::part_times(p);
    ASSERT_TRUE(t.first && t.last) << p;
    EXPECT_NEAR(static_cast<double>(*t.first) / 90000, std::stod(r->out), 1.5e-6) << p;
    if (whole) {
      EXPECT_GT(*t.last, *t.first + 90000 * 19 / 10) << p;
    }
  }
  const fs::path junk = dir.path() / "junk.ts", empty = dir.path() / "empty.ts", cut = dir.path() / "cut.ts";
  std::ofstream(junk) << std::string(100000, '\x47');
  std::ofstream{empty};
  fs::copy_file(parts[0], cut);
  fs::resize_file(cut, 188 * 6 + 100);  // the tables and the start of the first frame
  for (const auto& p : {junk, empty, dir.path() / "missing.ts"}) {
    const auto t = recorder::part_times(p);
    EXPECT_FALSE(t.first || t.last) << p;
  }
  const auto t = recorder::part_times(cut);
  EXPECT_TRUE(t.first);
  EXPECT_EQ(t.first, t.last);
}

// A 30 s clip (15 parts) and a one-minute session (30 parts), and a short clip without reordered frames in the
// picture: no more than one frame of gaps in the picture or in the sound, and picture and sound end within 40 ms of
// each other.
TEST(JoinSync, ClipAndSessionStayInStep) {
  struct Case {
    const char* name;
    recorder_settings::Quality quality;  // high quality reorders frames, low does not
    double seconds;
    std::size_t parts;
  };
  const Case cases[] = {
      {"30 s clip, reordered frames", recorder_settings::Quality::High, 30, 15},
      {"10 s clip, frames in order", recorder_settings::Quality::Low, 10, 5},
      {"one-minute session", recorder_settings::Quality::High, 60, 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    ASSERT_TRUE(record(dir.path(), config(c.quality), c.seconds + 1));
    auto parts = parts_of(dir.path());
    ASSERT_GE(parts.size(), c.parts);
    parts.resize(c.parts);
    const fs::path clip = dir.path() / "clip.mp4";
    ASSERT_TRUE(recorder::concat(dir.path(), parts, clip));

    const auto sync = testing_support::av_sync(clip);
    ASSERT_EQ(sync.error, "");
    EXPECT_LE(sync.picture_gaps, sync.frame) << describe(sync);
    EXPECT_LE(std::abs(sync.drift()), 0.040) << describe(sync);
    EXPECT_LE(std::abs(sync.sound_gaps), sync.frame) << describe(sync);
    EXPECT_NEAR(sync.picture_end, c.seconds, 0.1) << describe(sync);
  }
}

// An encoder restart starts the stamps again: the parts after it are joined after the parts before it, each run in
// step within itself, and nothing before the restart is lost or laid over.
TEST(JoinSync, AnEncoderRestartIsJoinedAfterTheEarlierParts) {
  testing_support::TempDir dir;
  const auto c = config(recorder_settings::Quality::High);
  ASSERT_TRUE(record(dir.path(), c, 8.5));
  const std::size_t before = parts_of(dir.path()).size();
  // What a save running across the restart has chosen (a join fails when its first part is gone or empty by then).
  std::vector<std::pair<fs::path, std::uintmax_t>> chosen;
  for (const auto& s : recorder::pick_manual(recorder::segments(dir.path()), 6))
    chosen.emplace_back(s.path, fs::file_size(s.path));
  ASSERT_EQ(chosen.size(), 3u);
  ASSERT_TRUE(record(dir.path(), c, 8.5, recorder::next_segment_number(dir.path(), c.segment_wrap)));
  const auto parts = parts_of(dir.path());
  ASSERT_GT(parts.size(), before);
  for (const auto& [path, size] : chosen) EXPECT_EQ(fs::file_size(path), size) << path;

  std::vector<recorder::PartTimes> times;
  for (const auto& p : parts) times.push_back(recorder::part_times(p));
  const auto durations = recorder::part_durations(times);
  for (std::size_t k = 0; k + 1 < parts.size(); ++k) {
    // Only the last part of the first run does not run on into the next.
    EXPECT_EQ(durations[k].has_value(), k + 1 != before) << k;
    if (durations[k]) {
      EXPECT_NEAR(static_cast<double>(durations[k]->count()) / 1e6, 2.0, 0.2) << k;
    }
  }

  const fs::path clip = dir.path() / "clip.mp4";
  ASSERT_TRUE(recorder::concat(dir.path(), parts, clip));
  const auto sync = testing_support::av_sync(clip);
  ASSERT_EQ(sync.error, "");
  // At most the one join across the restart leaves a short pause (the earlier run's longer stream ending).
  EXPECT_LE(sync.gap_count, 1u) << describe(sync);
  EXPECT_LE(sync.picture_gaps, 0.1) << describe(sync);
  EXPECT_EQ(sync.frames, 2u * 510u) << describe(sync);
  EXPECT_LE(std::abs(sync.drift()), 0.060) << describe(sync);
}
