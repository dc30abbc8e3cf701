// The proxy commands and the worker, with the stand-in encoder (argument lists, retries, software fallback,
// cancellation) and once with the real encoder program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>

#include "helpers.hpp"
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

TEST(ProxyWorker, SourcesThatNeedNoProxyOrAreNotVideoStayOriginal) {
  Fixture f;
  struct Case {
    std::string text;
    ProxyState state;
  };
  Env hang("FAKE_PROXY", "hang");
  int n = 0;
  for (const auto& c : std::vector<Case>{
           {"Stream #0:0: Video: h264, 1920x1080, 30 fps\n", ProxyState::Original},
           {"Stream #0:0: Video: h264, 1920x1080, 60 fps\n", ProxyState::Queued},
           {"Stream #0:0: Video: h264, 2560x1440, 30 fps\n", ProxyState::Queued},
           {"Stream #0:0: Audio: aac\n", ProxyState::Original},
       }) {
    auto src = f.home.clips() / ("s" + std::to_string(++n) + ".mp4");
    studio_test::write_bytes(src, c.text);
    studio_test::write_bytes(fs::path(src.native() + ".probe"), c.text);
    auto r = studio_proxy::prepare(*f.t.app, src.native());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->state, c.state) << c.text;
    studio_proxy::cancel(*f.t.app, src.native());
  }
  // Both queued ones end cancelled (by the cancel while queued, or by the worker once killed).
  ASSERT_TRUE(eventually([&] {
    auto s = studio_proxy::status(*f.proxies, {(f.home.clips() / "s2.mp4").native(), (f.home.clips() / "s3.mp4").native()});
    return s.size() == 2 && s[0].state == ProxyState::Cancelled && s[1].state == ProxyState::Cancelled &&
           f.idle();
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
