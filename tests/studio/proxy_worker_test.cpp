// The proxy commands and the worker, with the stand-in encoder (argument lists, retries, software fallback,
// cancellation) and once with the real encoder program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>

#include "helpers.hpp"
#include "support/files.hpp"
#include "recorder/internal.hpp"
#include "recorder/recorder.hpp"
#include "studio_proxy/studio_proxy.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using studio_proxy::ProxyState;
using studio_test::Env;
using studio_test::eventually;

const std::string k4k60 =
    "  Duration: 00:00:10.00, start: 0.000000, bitrate: 100 kb/s\n"
    "  Stream #0:0[0x1](und): Video: h264 (High), yuv420p(progressive), 3840x2160, 9000 kb/s, 60 fps, 60 tbr\n";

struct Fixture {
  testing_support::TempHome home;
  studio_test::TestApp t{home};
  std::shared_ptr<studio_proxy::Proxies> proxies = std::make_shared<studio_proxy::Proxies>();
  std::shared_ptr<recorder::Recorder> recorder = std::make_shared<recorder::Recorder>();
  fs::path log = home.root() / "encoder.log";
  Env ffmpeg{"VELMORAK_FFMPEG", studio_test::fake_encoder().native()};
  Env log_env{"FAKE_ENCODER_LOG", log.native()};
  Env probe_text{"FAKE_PROBE_TEXT", k4k60};
  fs::path source = home.clips() / "match.mp4";

  Fixture() {
    proxies->progress_every = std::chrono::milliseconds(0);
    t.app->manage(recorder);
    t.app->manage(proxies);
    studio_test::write_bytes(source, "not really a video");
  }
  std::vector<std::vector<std::string>> proxy_runs() const {
    std::vector<std::vector<std::string>> out;
    for (auto& r : studio_test::runs(log)) {
      if (std::find(r.begin(), r.end(), "-progress") != r.end()) out.push_back(std::move(r));
    }
    return out;
  }
  // Runs that describe a source ("-i <file>" and nothing else).
  std::size_t probe_runs() const {
    std::size_t n = 0;
    for (const auto& r : studio_test::runs(log)) n += r.size() == 4 && r[2] == "-i";
    return n;
  }
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& e : t.events("studio://proxy")) out.push_back(e["state"]);
    return out;
  }
  bool idle() const {
    std::lock_guard lock(proxies->mu);
    return !proxies->inner.current && proxies->inner.queue.empty();
  }
  bool ended() const {
    auto last = t.last("studio://proxy");
    return last && (last->at("state") == "ready" || last->at("state") == "failed" || last->at("state") == "cancelled");
  }
};

std::string encoder_of(const std::vector<std::string>& args) {
  auto it = std::find(args.begin(), args.end(), "-c:v");
  return it + 1 < args.end() ? *(it + 1) : "";
}

TEST(ProxyWorker, QueuesEncodesAndAnswersReadyAfterwards) {
  Fixture f;
  auto queued = studio_proxy::prepare(*f.t.app, f.source.native());
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->state, ProxyState::Queued);
  ASSERT_TRUE(eventually([&] { return f.ended(); }));

  auto target = *studio_proxy::target_for(*f.t.app, f.source);
  EXPECT_EQ(*f.t.last("studio://proxy"),
            json({{"path", f.source.native()}, {"state", "ready"}, {"progress", 1.0}, {"proxyPath", target.native()}}));
  EXPECT_EQ(studio_test::read_bytes(target), "proxy");
  EXPECT_FALSE(fs::exists(studio_proxy::part_for(target)));
  auto runs = f.proxy_runs();
  ASSERT_EQ(runs.size(), 1u);
  // The encoder writes the part file inside a private folder of the proxy folder, made for this job.
  ASSERT_FALSE(runs[0].empty());
  const fs::path written = runs[0].back();
  EXPECT_EQ(written.filename(), studio_proxy::part_for(target).filename());
  EXPECT_EQ(written.parent_path().parent_path(), target.parent_path());
  EXPECT_FALSE(fs::exists(written.parent_path()));
  EXPECT_EQ(runs[0], studio_proxy::run_args({{10.0, 60.0, 3840, 2160}, f.source.native(), f.source, target}, "libx264",
                                            written));
  // Progress: "preparing" from 0 in steps below 1 (the N/A line skipped), then "ready".
  auto events = f.t.events("studio://proxy");
  std::vector<double> steps;
  for (const auto& e : events) {
    if (e["state"] == "preparing") steps.push_back(e["progress"]);
  }
  EXPECT_EQ(steps, (std::vector<double>{0.0, 0.05, 0.1, 0.15}));

  // Asked again: the stored status, nothing published, no new job.
  auto count = events.size();
  auto again = studio_proxy::prepare(*f.t.app, f.source.native());
  EXPECT_EQ(again->state, ProxyState::Ready);
  EXPECT_EQ(f.t.events("studio://proxy").size(), count);
  EXPECT_EQ(studio_proxy::status(*f.proxies, {"/never", f.source.native()}).size(), 1u);

  // The proxy trimmed away: a new probe and a new job.
  fs::remove(target);
  EXPECT_EQ(studio_proxy::prepare(*f.t.app, f.source.native())->state, ProxyState::Queued);
  ASSERT_TRUE(eventually([&] { return f.proxy_runs().size() == 2 && f.ended(); }));
}

// While a source waits in the queue or is being encoded, asking again answers what is known: no second look at the
// source and nothing published.
TEST(ProxyWorker, APrepareWhileQueuedOrPreparingAsksNothingAgain) {
  Fixture f;
  f.proxies->progress_every = std::chrono::hours(1);  // a run publishes its start only
  Env hang("FAKE_PROXY", "hang");
  auto second = f.home.clips() / "second.mp4";
  studio_test::write_bytes(second, "another");
  ASSERT_EQ(studio_proxy::prepare(*f.t.app, f.source.native())->state, ProxyState::Queued);
  ASSERT_TRUE(eventually([&] {
    const auto s = f.states();
    return f.proxy_runs().size() == 1 && std::find(s.begin(), s.end(), "preparing") != s.end();
  }));
  ASSERT_EQ(studio_proxy::prepare(*f.t.app, second.native())->state, ProxyState::Queued);  // behind the running one
  const auto probes = f.probe_runs();
  const auto published = f.t.events("studio://proxy").size();
  EXPECT_EQ(probes, 2u);
  for (const auto* key : {&f.source, &second}) {
    auto again = studio_proxy::prepare(*f.t.app, key->native());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->state == ProxyState::Queued || again->state == ProxyState::Preparing) << key->native();
  }
  EXPECT_EQ(f.probe_runs(), probes);
  EXPECT_EQ(f.t.events("studio://proxy").size(), published);
  studio_proxy::cancel(*f.t.app, second.native());
  studio_proxy::cancel(*f.t.app, f.source.native());
  ASSERT_TRUE(eventually([&] { return f.idle(); }));
}

// A proxy already made is the answer at once, without looking at the source or encoding; finding it, like keeping
// it for an edit, marks it used, so the trim takes proxies used less recently first.
TEST(ProxyWorker, AFoundProxyIsReadyAtOnceAndEachUseSparesItFromTheTrim) {
  Fixture f;
  const auto target = *studio_proxy::target_for(*f.t.app, f.source);
  const auto other = target.parent_path() / "00000000000000aa.mp4";
  f.proxies->cache_bound = 6;  // room for one of the two
  // Both used long ago, the source's own proxy before the other.
  auto used_long_ago = [&] {
    studio_test::write_bytes(target, "mine");
    studio_test::write_bytes(other, "else");
    const auto now = std::chrono::system_clock::now();
    testing_support::set_mtime(target, now - std::chrono::hours(2));
    testing_support::set_mtime(other, now - std::chrono::hours(1));
  };

  used_long_ago();
  auto found = studio_proxy::prepare(*f.t.app, f.source.native());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, (studio_proxy::ProxyStatus{f.source.native(), ProxyState::Ready, 1.0, target.native()}));
  EXPECT_TRUE(studio_test::runs(f.log).empty()) << "the source was probed or encoded";
  studio_proxy::evict(*f.t.app);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(other));

  // Kept for an edit and then no longer: used all the same.
  used_long_ago();
  studio_proxy::keep(*f.t.app, {f.source.native()});
  studio_proxy::keep(*f.t.app, {});
  studio_proxy::evict(*f.t.app);
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(fs::exists(other));
}

// The trim removes only names the cache makes, and only regular files: a user's file, a link to one, a pipe or a
// look-alike folder in the proxy folder stays, whatever the bound.
TEST(ProxyWorker, TheTrimRemovesOnlyRegularFilesNamedAsOurs) {
  Fixture f;
  const auto dir = *studio_proxy::proxy_dir(*f.t.app);
  const auto outside = f.home.root() / "outside.mp4";
  studio_test::write_bytes(outside, "the user's video");
  for (const char* name : {"00000000000000aa.mp4", "00000000000000bb.part", "notes.mp4", "cut.part",
                           "00000000000000AA.mp4", ".velmorak-out-abc123/00000000000000cc.part",
                           ".velmorak-out-abc123/mine.txt", ".velmorak-out-def456/00000000000000dd.part",
                           "render.part/00000000000000ee.part"})
    studio_test::write_bytes(dir / name, "bytes");
  fs::create_symlink(outside, dir / "00000000000000ff.mp4");
  ASSERT_EQ(::mkfifo((dir / "0000000000000011.mp4").c_str(), 0600), 0);
  f.proxies->cache_bound = 0;
  studio_proxy::evict(*f.t.app);
  for (const char* gone : {"00000000000000aa.mp4", "00000000000000bb.part", ".velmorak-out-abc123/00000000000000cc.part",
                           ".velmorak-out-def456"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / gone))) << gone;
  for (const char* kept : {"notes.mp4", "cut.part", "00000000000000AA.mp4", ".velmorak-out-abc123/mine.txt",
                           "render.part/00000000000000ee.part", "00000000000000ff.mp4", "0000000000000011.mp4"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
  EXPECT_EQ(studio_test::read_bytes(outside), "the user's video");
  // Marking a proxy used never waits on a pipe that took its name.
  studio_proxy::touch(dir / "0000000000000011.mp4");
}

// Progress never claims the end before the proxy is there, and each finished job trims the cache.
TEST(ProxyWorker, ProgressStopsShortOfOneAndTheCacheIsTrimmedAfterTheJob) {
  Fixture f;
  // One second long: the encoder's later progress lines (1.0 s and 1.5 s) reach and pass the end.
  studio_test::write_bytes(fs::path(f.source.native() + ".probe"),
                           "  Duration: 00:00:01.00, start: 0.000000, bitrate: 100 kb/s\n"
                           "  Stream #0:0: Video: h264, 3840x2160, 60 fps\n");
  const auto stale = *studio_proxy::proxy_dir(*f.t.app) / "00000000000000bb.mp4";
  studio_test::write_bytes(stale, "an old proxy");
  testing_support::set_mtime(stale, std::chrono::system_clock::now() - std::chrono::hours(1));
  f.proxies->cache_bound = 8;  // room for the new proxy ("proxy") only
  ASSERT_EQ(studio_proxy::prepare(*f.t.app, f.source.native())->state, ProxyState::Queued);
  ASSERT_TRUE(eventually([&] { return f.ended(); }));
  EXPECT_EQ(f.t.last("studio://proxy")->at("state"), "ready");
  std::vector<double> steps;
  for (const auto& e : f.t.events("studio://proxy")) {
    if (e["state"] == "preparing") steps.push_back(e["progress"]);
  }
  EXPECT_EQ(steps, (std::vector<double>{0.0, 0.5, 0.99, 0.99}));
  EXPECT_TRUE(eventually([&] { return !fs::exists(stale); }, std::chrono::seconds(10)));
  EXPECT_TRUE(fs::exists(*studio_proxy::target_for(*f.t.app, f.source)));
}

TEST(ProxyWorker, SourcesThatNeedNoProxyOrAreNotVideoStayOriginal) {
  Fixture f;
  struct Case {
    std::string text;
    ProxyState state;
    std::uintmax_t size = 0;  // the source's length when it matters (sparse), else its probe text
  };
  constexpr std::uintmax_t kMiB = 1 << 20;
  Env hang("FAKE_PROXY", "hang");
  int n = 0;
  std::vector<std::string> queued;
  for (const auto& c : std::vector<Case>{
           {"Stream #0:0: Video: h264, 1920x1080, 30 fps\n", ProxyState::Original},
           {"Stream #0:0: Video: h264, 1920x1080, 60 fps\n", ProxyState::Queued},
           {"Stream #0:0: Video: h264, 2560x1440, 30 fps\n", ProxyState::Queued},
           {"Stream #0:0: Audio: aac\n", ProxyState::Original},
           // Past 500 MiB a source that would play as it is gets a proxy all the same.
           {"Stream #0:0: Video: h264, 1920x1080, 30 fps\n", ProxyState::Original, 500 * kMiB},
           {"Stream #0:0: Video: h264, 1920x1080, 30 fps\n", ProxyState::Queued, 500 * kMiB + 1},
           {"Stream #0:0: Audio: aac\n", ProxyState::Original, 600 * kMiB},
       }) {
    auto src = f.home.clips() / ("s" + std::to_string(++n) + ".mp4");
    studio_test::write_bytes(src, c.text);
    if (c.size) fs::resize_file(src, c.size);
    studio_test::write_bytes(fs::path(src.native() + ".probe"), c.text);
    auto r = studio_proxy::prepare(*f.t.app, src.native());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->state, c.state) << c.text << " of " << c.size << " bytes";
    if (r->state == ProxyState::Queued) queued.push_back(src.native());
    studio_proxy::cancel(*f.t.app, src.native());
  }
  // The queued ones end cancelled (by the cancel while queued, or by the worker once killed).
  ASSERT_TRUE(eventually([&] {
    auto s = studio_proxy::status(*f.proxies, queued);
    return s.size() == queued.size() &&
           std::all_of(s.begin(), s.end(), [](const auto& x) { return x.state == ProxyState::Cancelled; }) && f.idle();
  }));
  EXPECT_EQ(studio_proxy::prepare(*f.t.app, (f.home.root() / "elsewhere.mp4").native()).error(), "mediaNotFound");
}

TEST(ProxyWorker, HardwareFailureRetriesOnceInSoftware) {
  Fixture f;
  Env hw("FAKE_ENCODER_SCENARIO", "probe-ok");  // the hardware encoder passes its check...
  Env fail("FAKE_PROXY", "hw-fail");            // ...but the proxy run with it fails
  ASSERT_EQ(studio_proxy::prepare(*f.t.app, f.source.native())->state, ProxyState::Queued);
  ASSERT_TRUE(eventually([&] { return f.ended(); }));
  auto runs = f.proxy_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(encoder_of(runs[0]), "h264_videotoolbox");
  EXPECT_EQ(encoder_of(runs[1]), "libx264");
  EXPECT_EQ(f.t.last("studio://proxy")->at("state"), "ready");
}

TEST(ProxyWorker, SoftwareFailureIsFinalAndLeavesNoPartFile) {
  Fixture f;
  Env fail("FAKE_PROXY", "fail");
  ASSERT_EQ(studio_proxy::prepare(*f.t.app, f.source.native())->state, ProxyState::Queued);
  ASSERT_TRUE(eventually([&] { return f.ended(); }));
  EXPECT_EQ(f.proxy_runs().size(), 1u);
  EXPECT_EQ(f.t.last("studio://proxy")->at("state"), "failed");
  auto target = *studio_proxy::target_for(*f.t.app, f.source);
  EXPECT_FALSE(fs::exists(studio_proxy::part_for(target)));
  EXPECT_FALSE(fs::exists(target));
  // A failed source is probed and queued again when asked again.
  EXPECT_EQ(studio_proxy::prepare(*f.t.app, f.source.native())->state, ProxyState::Queued);
  ASSERT_TRUE(eventually([&] { return f.proxy_runs().size() == 2 && f.idle(); }));
}

TEST(ProxyWorker, CancelKillsTheRunningJobWithoutRetryAndDropsQueuedOnes) {
  Fixture f;
  Env hw("FAKE_ENCODER_SCENARIO", "probe-ok");
  Env hang("FAKE_PROXY", "hang");
  auto second = f.home.clips() / "second.mp4";
  studio_test::write_bytes(second, "another");
  ASSERT_EQ(studio_proxy::prepare(*f.t.app, f.source.native())->state, ProxyState::Queued);
  ASSERT_TRUE(eventually([&] { return f.proxy_runs().size() == 1 && f.t.last("studio://proxy")->at("state") == "preparing"; }));
  ASSERT_EQ(studio_proxy::prepare(*f.t.app, second.native())->state, ProxyState::Queued);

  // The queued one: "cancelled" at once, published by the cancel itself (the running one goes on reporting).
  auto of_second = [&] {
    std::vector<json> out;
    for (auto& e : f.t.events("studio://proxy")) {
      if (e["path"] == second.native()) out.push_back(std::move(e));
    }
    return out;
  };
  auto before = of_second().size();
  studio_proxy::cancel(*f.t.app, second.native());
  auto after = of_second();
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back(), json({{"path", second.native()}, {"state", "cancelled"}, {"progress", 0.0}, {"proxyPath", nullptr}}));

  // The running one: killed, no software retry, its part file removed, "cancelled" from the worker.
  studio_proxy::cancel(*f.t.app, f.source.native());
  ASSERT_TRUE(eventually([&] { return f.ended() && f.t.last("studio://proxy")->at("path") == f.source.native(); }));
  EXPECT_EQ(f.t.last("studio://proxy")->at("state"), "cancelled");
  EXPECT_EQ(f.proxy_runs().size(), 1u);
  auto target = *studio_proxy::target_for(*f.t.app, f.source);
  EXPECT_FALSE(fs::exists(studio_proxy::part_for(target)));
  EXPECT_TRUE(studio_proxy::status(*f.proxies, {f.source.native()}).size() == 1);
  // Cancelling something neither queued nor running does nothing.
  auto count = f.t.events("studio://proxy").size();
  studio_proxy::cancel(*f.t.app, "/nothing");
  EXPECT_EQ(f.t.events("studio://proxy").size(), count);
  // A job is told "queued" once, before anything its worker says of it.
  std::vector<std::string> states;
  for (auto& e : f.t.events("studio://proxy")) {
    if (e["path"] == f.source.native()) states.push_back(e["state"]);
  }
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "queued");
  EXPECT_EQ(std::count(states.begin(), states.end(), "queued"), 1);
}

TEST(ProxyWorker, RecordingStartHandsTheJobToTheSoftwareEncoder) {
  Fixture f;
  Env hw("FAKE_ENCODER_SCENARIO", "probe-ok");
  Env hang("FAKE_PROXY", "hang-hw");  // the hardware run never ends by itself
  ASSERT_EQ(studio_proxy::prepare(*f.t.app, f.source.native())->state, ProxyState::Queued);
  ASSERT_TRUE(eventually([&] { return f.proxy_runs().size() == 1; }));
  {
    // A screen recording starts: the recorder now holds a capture process.
    auto sleeper = base::Child::spawn(base::Command("sleep", {"600"}));
    ASSERT_TRUE(sleeper);
    std::lock_guard lock(f.recorder->inner->mu);
    f.recorder->inner->inner.child = std::move(*sleeper);
  }
  ASSERT_TRUE(eventually([&] { return f.ended(); }));
  auto runs = f.proxy_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(encoder_of(runs[0]), "h264_videotoolbox");
  EXPECT_EQ(encoder_of(runs[1]), "libx264");
  EXPECT_EQ(f.t.last("studio://proxy")->at("state"), "ready");
  std::lock_guard lock(f.recorder->inner->mu);
  f.recorder->inner->inner.child.reset();
}

TEST(ProxyWorker, KeepRecordsTargetsOfReadablePathsOnly) {
  Fixture f;
  auto target = *studio_proxy::target_for(*f.t.app, f.source);
  studio_proxy::keep(*f.t.app, {f.source.native(), "/not/allowed.mp4"});
  EXPECT_EQ(f.proxies->inner.keep, (std::set<fs::path>{target}));
  studio_proxy::keep(*f.t.app, {});
  EXPECT_TRUE(f.proxies->inner.keep.empty());
}

TEST(ProxyRealEncoder, MakesAPlayableSevenTwentyPCopy) {
  Fixture f;
  Env real("VELMORAK_FFMPEG", "ffmpeg");
  auto src = f.home.clips() / "fast.mp4";
  ASSERT_TRUE(studio_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=60", "-f", "lavfi", "-i",
                                       "sine=frequency=440:sample_rate=48000", "-t", "1", "-c:v", "libx264",
                                       "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                                       src.native()}));
  auto r = studio_proxy::prepare(*f.t.app, src.native());
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->state, ProxyState::Queued);
  ASSERT_TRUE(eventually([&] { return f.ended(); }, std::chrono::minutes(3)));
  ASSERT_EQ(f.t.last("studio://proxy")->at("state"), "ready");
  auto proxy = f.t.last("studio://proxy")->at("proxyPath").get<std::string>();
  auto p = studio_proxy::probe(proxy);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 1280u);
  EXPECT_EQ(p->height, 720u);
  ASSERT_TRUE(p->duration);
  EXPECT_NEAR(*p->duration, 1.0, 0.1);
}

}  // namespace
