// Picture and sound stay in step across the joins of a clip and of a session: segments written by the real encoder
// with the capture's own arguments (a test pattern and a tone in place of the screen and the sound server, made
// faster than real time), joined by the product's join.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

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

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// The offset of every packet of the video stream in an MPEG-TS file, with whether a frame begins there.
std::vector<std::pair<std::size_t, bool>> video_packets(const std::string& ts) {
  std::vector<std::pair<std::size_t, bool>> out;
  int video = -1;
  for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(ts[at + i]); };
    const int pid = ((b(1) & 0x1f) << 8) | b(2);
    const bool start = (b(1) & 0x40) != 0;
    std::size_t pl = 4 + (((b(3) >> 4) & 2) ? 1 + b(4) : 0);
    const bool video_start = start && pl + 4 <= 188 && b(pl) == 0 && b(pl + 1) == 0 && b(pl + 2) == 1 &&
                             (b(pl + 3) >> 4) == 0xE;
    if (video < 0 && video_start) video = pid;
    if (pid == video) out.emplace_back(at, start);
  }
  return out;
}

// The picture's stamps in a media file, in the order they are shown.
std::vector<double> picture_stamps(const fs::path& media) {
  base::Command probe;
  probe.program = "ffprobe";
  probe.args = {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                media.native()};
  auto r = base::run(probe, testing_support::scaled(30s));
  std::vector<double> out;
  if (!r || !r->success()) return out;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line != "N/A") out.push_back(std::stod(line));
  std::sort(out.begin(), out.end());
  return out;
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
    EXPECT_FALSE(t.outpoint || t.kept) << p;  // a whole part is joined whole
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

// A part larger than the window at its end (the 19-30 MB parts of the highest rates), a part whose packets do not
// begin at its first byte, and one cut inside a packet: both stamps are found, reading the head and one window at
// the end, every byte at most once.
TEST(JoinSync, PartTimesReadTheHeadAndOneWindowAtTheEnd) {
  testing_support::TempDir dir;
  ASSERT_TRUE(record(dir.path(), config(recorder_settings::Quality::High), 2.5));
  const auto parts = parts_of(dir.path());
  ASSERT_GE(parts.size(), 2u);
  const std::string part = bytes_of(parts[0]);
  ASSERT_EQ(part.size() % 188, 0u);
  const auto want = recorder::part_times(parts[0]);
  ASSERT_TRUE(want.first && want.last);

  std::string null_packet(188, '\xff');
  null_packet.replace(0, 4, "\x47\x1f\xff\x10");
  std::string nulls;
  for (int i = 0; i < (17 << 20) / 188 + 1; ++i) nulls += null_packet;
  const std::size_t middle = part.size() / 2 / 188 * 188;
  const std::string padded = part.substr(0, middle) + nulls + part.substr(middle);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"as the encoder wrote it", part},
      {"null packets past the window's limit in its middle", padded},
      {"stray bytes before its first packet", std::string(100, '\0') + padded},
      {"a packet cut short at its end", padded + null_packet.substr(0, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.path() / "made.ts";
    write_bytes(p, c.bytes);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
    const auto t = recorder::part_times(p, [&](int fd, void* buf, std::size_t n, off_t at) {
      const ssize_t got = ::pread(fd, buf, n, at);
      if (got > 0) reads.emplace_back(static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(at + got));
      return got;
    });
    EXPECT_EQ(t.first, want.first);
    EXPECT_EQ(t.last, want.last);
    EXPECT_FALSE(t.outpoint);

    // The reads make at most two runs: one from the start, and one ending at the end no longer than the window.
    std::sort(reads.begin(), reads.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    for (const auto& r : reads) {
      if (!runs.empty()) {
        ASSERT_GE(r.first, runs.back().second) << "bytes read twice at " << r.first;
        if (r.first == runs.back().second) {
          runs.back().second = r.second;
          continue;
        }
      }
      runs.push_back(r);
    }
    const std::uint64_t size = c.bytes.size();
    ASSERT_FALSE(runs.empty());
    ASSERT_LE(runs.size(), 2u);
    EXPECT_EQ(runs.front().first, 0u);
    EXPECT_EQ(runs.back().second, size);
    if (runs.size() == 2) {
      EXPECT_LE(runs.front().second, 1u << 20) << "the head";
      EXPECT_LE(runs.back().second - runs.back().first, recorder::part_tail_window(size));
    }
  }
}

// An encoder killed while writing a part leaves it cut inside a frame, inside a packet or on a packet's edge. A
// clip across it and the restarted encoder's parts decodes without an error, its picture never jumps back or
// shows two frames at one place, and the part keeps its whole frames up to where its sound ends too.
TEST(JoinSync, APartCutInsideAFrameEndsAtItsLastWholeFrame) {
  const auto c = config(recorder_settings::Quality::High);
  struct Case {
    const char* name;
    double at;             // where in the part the cut falls
    std::size_t into;      // bytes into the packet there
  };
  const Case cases[] = {
      {"inside a packet", 0.7, 100},
      {"on a packet's edge", 0.55, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    testing_support::TempDir dir;
    ASSERT_TRUE(record(dir.path(), c, 4.5));
    auto first_run = parts_of(dir.path());
    ASSERT_EQ(first_run.size(), 3u);
    // The second part ends in the killed encoder's cut: inside a frame, so the frame's next packet is its own.
    const std::string whole = bytes_of(first_run[1]);
    const auto video = video_packets(whole);
    std::size_t cut = 0;
    for (std::size_t i = 0; i + 1 < video.size() && cut == 0; ++i) {
      if (video[i].first >= whole.size() * k.at && !video[i + 1].second && video[i + 1].first == video[i].first + 188)
        cut = video[i + 1].first + k.into;
    }
    ASSERT_NE(cut, 0u);
    write_bytes(first_run[1], whole.substr(0, cut));
    fs::remove(first_run[2]);
    first_run.pop_back();
    ASSERT_TRUE(record(dir.path(), c, 4.5, recorder::next_segment_number(dir.path(), c.segment_wrap)));
    auto parts = parts_of(dir.path());
    ASSERT_EQ(parts.size(), 5u);
    parts.pop_back();  // the second run's half part

    const auto t = recorder::part_times(parts[1]);
    ASSERT_TRUE(t.outpoint && t.kept);
    // The picture kept ends past half the part: only the last few frames go.
    EXPECT_GT(*t.kept, 90000u * 2 * 4 / 10);
    EXPECT_LT(*t.kept, 90000u * 2 * 8 / 10);

    const fs::path clip = dir.path() / "clip.mp4";
    ASSERT_TRUE(recorder::concat(dir.path(), parts, clip));
    base::Command decode;
    decode.program = "ffmpeg";
    decode.args = {"-v", "error", "-i", clip.native(), "-f", "null", "-"};
    auto r = base::run(decode, testing_support::scaled(60s));
    ASSERT_TRUE(r && r->success());
    EXPECT_EQ(r->err, "");

    const auto sync = testing_support::av_sync(clip);
    ASSERT_EQ(sync.error, "");
    // The one join across the restart may pause the picture a little, as a restart without a cut does.
    EXPECT_LE(sync.gap_count, 1u) << describe(sync);
    EXPECT_LE(sync.picture_gaps, 0.1) << describe(sync);
    // The sound the killed encoder still held is gone; the part ends where little more than the encoder's frame
    // reordering (two frames) separates the end of its sound from the end of its picture.
    EXPECT_LE(sync.sound_gaps, 3 * sync.frame) << describe(sync);
    const auto stamps = picture_stamps(clip);
    ASSERT_EQ(stamps.size(), sync.frames);
    for (std::size_t i = 1; i < stamps.size(); ++i)
      ASSERT_GE(stamps[i] - stamps[i - 1], sync.frame / 2) << "two frames at " << stamps[i];
    // Every whole frame up to the cut's end stays: the first run's full part, the kept frames, the second run.
    const double kept_frames = static_cast<double>(*t.kept) / 90000 * c.fps;
    EXPECT_NEAR(static_cast<double>(sync.frames), 3 * 120 + kept_frames, 1.5) << describe(sync);
  }
}
