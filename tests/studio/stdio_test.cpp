// The studio commands through the real binary over its stdio front end: streamed exports that become clips,
// imports through the file dialog, and raw audio answers.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "helpers.hpp"
#include "support/app_process.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

json write_chunk(testing_support::AppProcess& app, json headers, const std::string& bytes) {
  return app.wait_answer(app.send_raw({{"cmd", "studio_export_write"}, {"headers", std::move(headers)},
                                       {"body64", base::base64_encode(bytes)}}));
}

bool null_ok(const json& answer) { return answer.contains("ok") && answer.at("ok").is_null(); }

std::vector<std::pair<std::string, std::string>> env_of(const testing_support::TempHome& home) {
  auto env = home.env();
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  return env;
}

TEST(StudioOverStdio, ChunkedExportBecomesAClip) {
  testing_support::TempHome home;
  auto source = home.root() / "render.mp4";
  ASSERT_TRUE(studio_test::run_ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2", "-c:v",
                                       "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", source.native()}));
  const std::string video = studio_test::read_bytes(source);
  ASSERT_GT(video.size(), 4096u);

  testing_support::AppProcess app({}, env_of(home));
  auto opened = app.command("studio_export_open");
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  auto id = opened["ok"]["id"].get<std::uint32_t>();
  auto second = app.command("studio_export_open")["ok"]["id"].get<std::uint32_t>();
  EXPECT_EQ(second, id + 1);
  auto parts = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(home.clips()))
      if (e.path().extension() == ".part") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_EQ(parts().size(), 2u);

  // Header errors, with their exact texts.
  json ids = {{"x-export-id", std::to_string(id)}};
  EXPECT_EQ(write_chunk(app, {{"X-Export-Id", "4294967296"}}, "a")["err"], "number too large to fit in target type");
  EXPECT_EQ(write_chunk(app, ids, "a")["err"], "missing x-position");
  EXPECT_EQ(write_chunk(app, {{"x-export-id", std::to_string(id)}, {"x-position", "-1"}}, "a")["err"],
            "missing x-position");
  EXPECT_EQ(write_chunk(app, {{"x-position", "0"}}, "a")["err"], "missing x-export-id");
  EXPECT_EQ(app.wait_answer(app.send_raw({{"cmd", "studio_export_write"},
                                          {"headers", {{"x-export-id", std::to_string(id)}, {"x-position", "0"}}},
                                          {"args", {{"chunk", "json"}}}}))["err"],
            "expected raw bytes");
  EXPECT_EQ(write_chunk(app, {{"x-export-id", "999"}, {"x-position", "0"}}, "a")["err"], "unknown export");

  // The chunks from last to first, after garbage over the start that the real first chunk overwrites.
  auto garbage = write_chunk(app, {{"x-export-id", std::to_string(id)}, {"x-position", "+0"}}, std::string(5000, 'g'));
  ASSERT_TRUE(null_ok(garbage)) << garbage.dump();
  const std::size_t chunk = 1500;
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < video.size(); at += chunk) offsets.push_back(at);
  std::reverse(offsets.begin(), offsets.end());
  for (auto at : offsets) {
    auto r = write_chunk(app, {{"x-export-id", std::to_string(id)}, {"x-position", std::to_string(at)}},
                         video.substr(at, chunk));
    ASSERT_TRUE(null_ok(r)) << r.dump();
  }

  auto finished = app.command("studio_export_finish", {{"id", id}, {"durationSeconds", 2.0}, {"width", 320},
                                                      {"height", 240}, {"watermark", false},
                                                      {"watermarkCorner", "top-left"}},
                              60s);
  ASSERT_TRUE(finished.contains("ok")) << finished.dump();
  const json clip = finished["ok"];
  const fs::path final_path = clip["path"].get<std::string>();
  EXPECT_EQ(final_path.parent_path(), home.clips());
  EXPECT_THAT(clip["name"].get<std::string>(), ::testing::MatchesRegex("Velmorak_Studio_[0-9-]{10}_[0-9-]{8}\\.mp4"));
  EXPECT_EQ(studio_test::read_bytes(final_path), video);
  EXPECT_EQ(clip["sizeBytes"], video.size());
  EXPECT_EQ(clip["durationSeconds"], 2.0);
  EXPECT_EQ(clip["width"], 320);
  EXPECT_EQ(clip["height"], 240);
  ASSERT_TRUE(clip["posterPath"].is_string()) << clip.dump();
  EXPECT_TRUE(fs::exists(clip["posterPath"].get<std::string>()));
  auto details = json::parse(studio_test::read_bytes(fs::path(final_path).replace_extension("json")));
  EXPECT_EQ(details, json::parse(R"({"version":1,"durationSeconds":2.0,"width":320,"height":240,"watermark":false})"));
  auto saved = app.wait_event("recorder://clip-saved");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, clip);

  auto listed = app.command("recorder_clips")["ok"];
  ASSERT_TRUE(listed.is_array());
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const json& c) { return c == clip; })) << listed.dump();

  // Finished: the id is gone. The other export aborted: its part file goes, and a second abort does nothing.
  EXPECT_EQ(write_chunk(app, {{"x-export-id", std::to_string(id)}, {"x-position", "0"}}, "a")["err"], "unknown export");
  EXPECT_EQ(parts().size(), 1u);
  EXPECT_TRUE(null_ok(app.command("studio_export_abort", {{"id", second}})));
  EXPECT_TRUE(parts().empty());
  EXPECT_TRUE(null_ok(app.command("studio_export_abort", {{"id", second}})));
}

TEST(StudioOverStdio, ImportThroughTheDialogAndRawAudio) {
  testing_support::TempHome home;
  auto picked = home.root() / "picked";
  fs::create_directories(picked);
  studio_test::write_bytes(picked / "Clip.MP4", "video bytes");
  studio_test::write_bytes(picked / "notes.txt", "text");
  auto tone = picked / "tone.wav";
  ASSERT_TRUE(studio_test::run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "2",
                                       tone.native()}));
  testing_support::AppProcess app({}, env_of(home));
  auto copies = home.folders().data / "studio-media";

  // Cancelled: nothing, and no copies folder (the one the start-up grant made is removed first).
  ASSERT_TRUE(app.command("studio_proxy_status", {{"paths", json::array()}}).contains("ok"));
  fs::remove_all(copies);
  int cancelled = app.send_raw({{"cmd", "studio_import_media"}, {"args", json::object()}});
  auto d = app.wait_dialog();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["filter"], json({{"name", "Video"}, {"extensions", {"mp4", "mov", "m4v", "webm", "mkv"}}}));
  EXPECT_TRUE(null_ok(app.control("dialog.answer", {{"id", (*d)["id"]}, {"paths", nullptr}})));
  EXPECT_EQ(app.wait_answer(cancelled)["ok"], json::array());
  EXPECT_FALSE(fs::exists(copies));

  int chosen = app.send_raw({{"cmd", "studio_import_media"}, {"args", json::object()}});
  d = app.wait_dialog();
  ASSERT_TRUE(d);
  app.control("dialog.answer",
              {{"id", (*d)["id"]}, {"paths", {(picked / "Clip.MP4").native(), (picked / "notes.txt").native()}}});
  EXPECT_EQ(app.wait_answer(chosen)["ok"],
            json::array({{{"path", (copies / "Clip.MP4").native()}, {"name", "Clip.MP4"}, {"sizeBytes", 11}}}));

  int audio = app.send_raw({{"cmd", "studio_import_audio"}, {"args", json::object()}});
  d = app.wait_dialog();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["filter"]["name"], "Audio");
  app.control("dialog.answer", {{"id", (*d)["id"]}, {"paths", {"file://" + tone.native()}}});
  auto imported = app.wait_answer(audio)["ok"];
  ASSERT_EQ(imported.size(), 1u) << imported.dump();

  // The copy is readable media: its samples come back raw (base64 over stdio), half a second of 8 kHz mono.
  auto samples = app.command("studio_audio_extract", {{"path", imported[0]["path"]}, {"from", 0.25}, {"to", 0.75},
                                                      {"sampleRate", 8000}, {"channels", 1}}, 60s);
  ASSERT_TRUE(samples.contains("ok64")) << samples.dump();
  std::string raw;
  ASSERT_TRUE(base::base64_decode(samples["ok64"].get<std::string>(), raw));
  EXPECT_EQ(raw.size(), 4000u * 4);
  EXPECT_EQ(app.command("studio_audio_extract", {{"path", tone.native()}, {"from", 0}, {"to", 1},
                                                 {"sampleRate", 8000}, {"channels", 1}})["err"],
            "mediaNotFound");
}

TEST(StudioOverStdio, OpenExportsUpToTheDescriptorLimit) {
  // Each open export holds a descriptor. With the limit lowered, the export past it is refused with the system's
  // text; everything else keeps answering, and closing exports makes room at once.
  testing_support::TempHome home;
  testing_support::AppProcess app({}, env_of(home));
  ASSERT_TRUE(app.command("recorder_status").contains("ok"));
  // Start-up opens the game-state listeners in the background. Lower the limit only once it has: a sanitized build
  // tests memory with a pipe before it checks an object's type, so a type first checked at the limit is reported
  // as wrong and ends the program, which says nothing of the program itself.
  auto descriptors = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(app.pid()) + "/fd")) {
      (void)e;
      ++n;
    }
    return n;
  };
  std::size_t in_use = descriptors();
  // Ten seconds (scaled) at most: a count that never settles only makes the test less sure, never stuck.
  for (int still = 0, readings = 0; still < 3 && readings < 100; ++readings) {
    std::this_thread::sleep_for(testing_support::scaled(100ms));
    const std::size_t now = descriptors();
    still = now == in_use ? still + 1 : 0;
    in_use = now;
  }
  rlimit old{};
  ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low{static_cast<rlim_t>(in_use + 16), old.rlim_max};
  ASSERT_EQ(::prlimit(app.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

  std::vector<std::uint32_t> open;
  json refused;
  for (int i = 0; i < 100 && refused.is_null(); ++i) {
    auto r = app.command("studio_export_open");
    ASSERT_FALSE(r.is_null()) << "no answer";
    if (r.contains("ok")) {
      open.push_back(r["ok"]["id"].get<std::uint32_t>());
    } else {
      refused = r;
    }
  }
  ASSERT_FALSE(refused.is_null()) << "the limit was never reached";
  EXPECT_EQ(refused["err"], "Too many open files (os error 24)");
  ASSERT_GE(open.size(), 2u);
  // At the limit: commands, controls and raw writes still answer.
  EXPECT_TRUE(app.command("recorder_status").contains("ok"));
  EXPECT_EQ(app.control("window.state")["ok"]["visible"], true);
  const json at = {{"x-export-id", std::to_string(open[0])}, {"x-position", "0"}};
  EXPECT_TRUE(null_ok(write_chunk(app, at, "still written")));
  EXPECT_FALSE(app.command("recorder_clips").is_null()) << app.stderr_text();

  EXPECT_TRUE(null_ok(app.command("studio_export_abort", {{"id", open.back()}})));
  open.pop_back();
  auto again = app.command("studio_export_open");
  ASSERT_TRUE(again.contains("ok")) << again.dump();
  open.push_back(again["ok"]["id"].get<std::uint32_t>());
  for (auto id : open) EXPECT_TRUE(null_ok(app.command("studio_export_abort", {{"id", id}})));
  // The application's own report, should it have ended at the limit.
  EXPECT_TRUE(app.command("recorder_clips").contains("ok")) << app.stderr_text();
  bool part_left = false;
  for (const auto& e : fs::directory_iterator(home.clips())) part_left |= e.path().extension() == ".part";
  EXPECT_FALSE(part_left);
}

}  // namespace
