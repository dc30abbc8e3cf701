// Whatever is planted in the program's own folders at a name it is about to use (a symbolic or hard link to a file
// outside, a named pipe, a file of the user's) never redirects a write there, never holds a command and is never
// deleted: every place where the program or its encoder writes or reads a file of ours, through the real binary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "base/text.hpp"
#include "demo_movie_faceit/packing.hpp"
#include "platform/folders.hpp"
#include "studio_proxy/studio_proxy.hpp"
#include "support/app_process.hpp"
#include "support/media.hpp"
#include "support/files.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing_support::AppProcess;
using testing_support::TempHome;

const std::string kOutside = "precious\n";
const std::string kKey = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5d-1-2";

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

bool is_plain_file(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every entry below `folder`, by its path there: a file's bytes, a link's target, or a folder mark.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> seen;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto rel = fs::relative(it->path(), folder).native();
    if (it->is_symlink()) seen[rel] = "link to " + fs::read_symlink(it->path()).native();
    else if (it->is_directory()) seen[rel] = "folder";
    else {
      const std::string bytes = read_bytes(it->path());
      seen[rel] = bytes.size() <= 64 ? bytes
                                     : fmt::format("{} bytes, hash {:x}", bytes.size(), std::hash<std::string>{}(bytes));
    }
  }
  return seen;
}

// What a row plants and what it leaves to clean up.
struct Planted {
  fs::path outside;
  std::vector<fs::path> pipes;
  // An outside folder of the user's, and what it held when a link to it was planted.
  fs::path user_folder;
  std::map<std::string, std::string> user_before;

  void link(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::remove(at);
    fs::create_symlink(outside, at);
  }
  void pipe(const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
    pipes.push_back(at);
  }
  // A link at one of the program's folders to an outside folder holding `files` of the user's (path: bytes; a
  // path ending in '/' is a folder).
  void link_folder(const fs::path& at, const std::map<std::string, std::string>& files) {
    user_folder = outside.parent_path() / "user-folder";
    fs::create_directories(user_folder);
    for (const auto& [name, bytes] : files) {
      if (name.ends_with('/')) fs::create_directories(user_folder / name);
      else write_bytes(user_folder / name, bytes);
    }
    fs::create_directories(at.parent_path());
    fs::remove_all(at);
    fs::create_symlink(user_folder, at);
    user_before = snapshot(user_folder);
  }
  // Anything still waiting on a pipe (an old build's thread or encoder) is let go, so no process outlives the row.
  ~Planted() {
    for (const auto& p : pipes) {
      int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
};

std::vector<std::pair<std::string, std::string>> env_of(const TempHome& home) {
  auto env = home.env();
  env.emplace_back("VELMORAK_FFMPEG", "ffmpeg");
  return env;
}

bool ffmpeg(std::vector<std::string> args) {
  base::Command c("ffmpeg", {"-hide_banner", "-loglevel", "error", "-y"});
  c.args.insert(c.args.end(), args.begin(), args.end());
  auto r = base::run(c, std::chrono::seconds(60));
  return r && r->success();
}

// The proxy of a source that needs one: the encoder's part file is a link planted after start-up.
void proxy_part(TempHome& home, Planted& planted) {
  const fs::path source = home.clips() / "fast.mp4";
  fs::create_directories(home.clips());
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=60", "-t", "1", "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p", source.native()}));
  const fs::path canonical = fs::canonical(source);
  struct stat st {};
  ASSERT_EQ(::stat(canonical.c_str(), &st), 0);
  const auto hash = studio_proxy::fnv1a(
      studio_proxy::cache_key(canonical, static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_mtime)));
  const fs::path proxies = home.local_data() / "studio-proxies";

  AppProcess app({}, env_of(home));
  ASSERT_TRUE(app.command("recorder_status").contains("ok"));
  planted.link(proxies / fmt::format("{:016x}.part", hash));
  auto queued = app.command("studio_proxy_prepare", {{"path", source.native()}}, 60s);
  ASSERT_EQ(queued["ok"]["state"], "queued") << queued.dump();
  std::optional<json> done;
  while ((done = app.wait_event("studio://proxy", 60s))) {
    const auto state = (*done)["state"];
    if (state == "ready" || state == "failed" || state == "cancelled") break;
  }
  ASSERT_TRUE(done) << "the proxy never finished";
  if ((*done)["state"] == "ready") {
    EXPECT_TRUE(is_plain_file((*done)["proxyPath"].get<std::string>())) << done->dump();
  }
}

// A studio export's finish makes a poster beside the new clip, where a link waits at the poster's name.
void export_poster(TempHome& home, Planted& planted) {
  const fs::path render = home.root() / "render.mp4";
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "1", "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p", render.native()}));
  AppProcess app({}, env_of(home));
  auto opened = app.command("studio_export_open");
  ASSERT_TRUE(opened.contains("ok")) << opened.dump();
  const auto id = opened["ok"]["id"].get<std::uint32_t>();
  fs::path part;
  for (const auto& e : fs::directory_iterator(home.clips()))
    if (e.path().extension() == ".part") part = e.path();
  ASSERT_FALSE(part.empty());
  fs::path video = part;
  video.replace_extension();
  planted.link(fs::path(video).replace_extension("jpg"));

  auto wrote = app.wait_answer(app.send_raw({{"cmd", "studio_export_write"},
                                             {"headers", {{"x-export-id", std::to_string(id)}, {"x-position", "0"}}},
                                             {"body64", base::base64_encode(read_bytes(render))}}));
  ASSERT_TRUE(wrote.contains("ok")) << wrote.dump();
  auto finished = app.command("studio_export_finish", {{"id", id}, {"durationSeconds", 1.0}, {"width", 320},
                                                      {"height", 240}, {"watermark", false},
                                                      {"watermarkCorner", nullptr}},
                              60s);
  ASSERT_TRUE(finished.contains("ok")) << finished.dump();
  const json& poster = finished["ok"]["posterPath"];
  if (!poster.is_null()) {
    EXPECT_TRUE(is_plain_file(poster.get<std::string>())) << finished.dump();
  }
}

// A session left by a crash is joined at launch: its concat list and its clip's name are links, one part a pipe.
void session_join(TempHome& home, Planted& planted) {
  const std::string stamp = "2026-01-02_03-04-05";
  const fs::path folder = home.local_data() / "sessions" / stamp;
  fs::create_directories(folder);
  ASSERT_TRUE(testing_support::make_segment(folder / "part_000001.ts"));
  planted.pipe(folder / "part_000002.ts");
  planted.link(folder / "concat.txt");
  planted.link(home.clips() / ("Velmorak_Session_" + stamp + ".mp4"));

  AppProcess app({}, env_of(home));
  auto saved = app.wait_event("recorder://clip-saved", 60s);
  ASSERT_TRUE(saved) << app.stderr_text();
  EXPECT_TRUE(is_plain_file((*saved)["path"].get<std::string>())) << saved->dump();
}

// The settings of a small recording (4 s clips at 10 fps, 240 lines), written before the application starts.
void write_small_recording(TempHome& home) {
  home.write_settings({{"clipSeconds", 4}, {"autoClip", false}, {"autoClipDota", false}, {"fps", 10},
                       {"soundEffects", false}, {"height", 240}});
}

void start_recorder(AppProcess& app) {
  auto started = app.command("recorder_start", json::object(), 60s);
  ASSERT_TRUE(started.contains("ok")) << started.dump() << app.stderr_text();
}

// A clip saved from a running capture: a link waits at the buffer's concat list and at the clip names of the
// next seconds. The buffer itself is the encoder's private folder.
void clip_save(TempHome& home, Planted& planted) {
  write_small_recording(home);
  AppProcess app({}, env_of(home));
  ASSERT_NO_FATAL_FAILURE(start_recorder(app));
  const fs::path buffer = home.local_data() / "buffer";
  struct stat st {};
  ASSERT_EQ(::lstat(buffer.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto finished_segments = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(buffer)) n += e.path().extension() == ".ts";
    return n >= 3;
  };
  ASSERT_TRUE(testing_support::eventually(finished_segments, 60s)) << app.stderr_text();
  planted.link(buffer / "concat.txt");
  const auto now = std::chrono::system_clock::now();
  for (int s = 0; s < 6; ++s) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    planted.link(home.clips() / fmt::format("Velmorak_{}.mp4", stamp));
  }
  auto saved = app.command("recorder_save_clip", json::object(), 60s);
  ASSERT_TRUE(saved.contains("ok")) << saved.dump() << app.stderr_text();
  EXPECT_TRUE(is_plain_file(saved["ok"]["path"].get<std::string>())) << saved.dump();
  EXPECT_TRUE(app.command("recorder_stop", json::object(), 30s).contains("ok"));
}

// A packed FACEIT demo opened while something is planted in the demos folder.
void faceit_open(TempHome& home, const std::function<void(const fs::path& target)>& plant) {
  write_bytes(home.root() / "Downloads" / ("1-" + kKey + ".dem.gz"), packing::gzip(packing::demo("de_dust2", 100)));
  AppProcess app({}, env_of(home));
  ASSERT_EQ(app.command("demo_movie_faceit_demos")["ok"].size(), 1u);
  const fs::path target = home.local_data() / "demos" / ("faceit-" + kKey + ".dem");
  plant(target);
  auto opened = app.command("demo_movie_faceit_open", {{"key", kKey}}, 20s);
  ASSERT_FALSE(opened.is_null()) << "the open never answered";
  if (opened.contains("ok")) {
    EXPECT_TRUE(is_plain_file(target)) << opened.dump();
  } else {
    EXPECT_EQ(opened["err"], "demoUnreadable");
  }
  // A second open of the same key is not held by the first.
  EXPECT_FALSE(app.command("demo_movie_faceit_open", {{"key", kKey}}, 20s).is_null());
}

// The start-up restore of game settings from a backup, with a pipe at a listed target or a link as the backup.
void settings_restore(TempHome& home, const std::function<void(const fs::path& backup, const fs::path& target)>& plant,
                      const std::string& said) {
  const fs::path cfg = home.root() / "cfg";
  fs::create_directories(cfg);
  const fs::path backup = home.local_data() / "cs2-settings-backup.json";
  const std::string saved = json{{"dir", cfg.native()}, {"files", {{"cs2_video.txt", "setting 1\n"}}}}.dump();
  write_bytes(backup, saved);
  plant(backup, cfg / "cs2_video.txt");
  AppProcess app({}, env_of(home));
  EXPECT_TRUE(app.wait_stderr(said, 20s)) << app.stderr_text();
}

// A source that needs a proxy (60 frames a second), in the clips folder.
fs::path fast_source(TempHome& home) {
  const fs::path source = home.clips() / "fast.mp4";
  fs::create_directories(home.clips());
  EXPECT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=60", "-t", "1", "-c:v", "libx264", "-preset",
                      "ultrafast", "-pix_fmt", "yuv420p", source.native()}));
  return source;
}

// The proxy cache folder is a link to the user's videos: neither the start-up trim nor a proxy job touches them.
void proxies_folder(TempHome& home, Planted& planted) {
  const fs::path source = fast_source(home);
  planted.link_folder(home.local_data() / "studio-proxies",
                      {{"holiday.mp4", "user video"}, {"0123456789abcdef.mp4", "user video named like ours"},
                       {"cut.part", "user part"}, {"render.part/frame.png", "user frame"},
                       {".velmorak-out-abc123/0123456789abcdef.part", "user file in a look-alike folder"}});
  AppProcess app({}, env_of(home));
  auto prepared = app.command("studio_proxy_prepare", {{"path", source.native()}}, 60s);
  ASSERT_FALSE(prepared.is_null()) << "the prepare never answered";
  if (prepared.contains("ok") && prepared["ok"]["state"] == "queued") {
    std::optional<json> done;
    while ((done = app.wait_event("studio://proxy", 60s))) {
      const auto state = (*done)["state"];
      if (state == "ready" || state == "failed" || state == "cancelled") break;
    }
    ASSERT_TRUE(done) << "the proxy never finished";
  }
  EXPECT_FALSE(app.command("recorder_status").is_null());
}

// The assets folder is a link: a recording with the watermark never rewrites the user's "watermark.png".
void assets_folder(TempHome& home, Planted& planted) {
  home.write_settings({{"watermark", true}, {"autoClip", false}, {"autoClipDota", false}, {"fps", 10},
                       {"soundEffects", false}, {"height", 240}});
  planted.link_folder(home.local_data() / "assets", {{"watermark.png", "the user's own picture"}});
  AppProcess app({}, env_of(home));
  auto started = app.command("recorder_start", json::object(), 60s);
  ASSERT_FALSE(started.is_null()) << "the start never answered";
  if (started.contains("ok")) {
    EXPECT_FALSE(app.command("recorder_stop", json::object(), 30s).is_null());
  }
}

// The studio's copies folder is a link: importing "X.mp4" neither truncates nor renames the user's "X.part".
void studio_media_folder(TempHome& home, Planted& planted) {
  const fs::path source = home.root() / "picked" / "X.mp4";
  write_bytes(source, "picked video");
  planted.link_folder(home.local_data() / "studio-media", {{"X.part", "the user's part"}});
  AppProcess app({}, env_of(home));
  const int id = app.send_raw({{"cmd", "studio_import_media"}, {"args", json::object()}});
  auto dialog = app.wait_dialog();
  ASSERT_TRUE(dialog);
  app.control("dialog.answer", {{"id", (*dialog)["id"]}, {"paths", {source.native()}}});
  auto imported = app.wait_answer(id, 20s);
  ASSERT_FALSE(imported.is_null()) << "the import never answered";
  EXPECT_TRUE(imported.contains("err")) << imported.dump();
}

// A file of the user's stands at the part name of "X.mp4" in the studio's copies folder: the import sets it aside.
void studio_media_part(TempHome& home, Planted&) {
  const fs::path source = home.root() / "picked" / "X.mp4";
  write_bytes(source, "picked video");
  const fs::path copies = home.local_data() / "studio-media";
  write_bytes(copies / "X.part", "the user's part");
  AppProcess app({}, env_of(home));
  const int id = app.send_raw({{"cmd", "studio_import_media"}, {"args", json::object()}});
  auto dialog = app.wait_dialog();
  ASSERT_TRUE(dialog);
  app.control("dialog.answer", {{"id", (*dialog)["id"]}, {"paths", {source.native()}}});
  auto imported = app.wait_answer(id, 20s);
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  EXPECT_EQ(read_bytes(copies / "X.mp4"), "picked video");
  EXPECT_EQ(read_bytes(copies / "X.part.left-1"), "the user's part");
  EXPECT_TRUE(app.wait_stderr("studio: what stood at ", 10s)) << app.stderr_text();
}

// The token store's folder is a link: reading and clearing the token refuse it as storing does.
void keychain_folder(TempHome& home, Planted& planted) {
  planted.link_folder(home.local_data() / "keychain",
                      {{"com.corvelline.velmorak@session-token", "someone else's token"}});
  AppProcess app({}, env_of(home));
  auto got = app.command("session_token_get");
  ASSERT_FALSE(got.is_null());
  EXPECT_TRUE(got.contains("err")) << got.dump();
  auto cleared = app.command("session_token_set", {{"token", nullptr}});
  ASSERT_FALSE(cleared.is_null());
  EXPECT_TRUE(cleared.contains("err")) << cleared.dump();
  auto stored = app.command("session_token_set", {{"token", "mine"}});
  EXPECT_TRUE(stored.contains("err")) << stored.dump();
}

// A pipe where the user's folder names are read never holds start-up: the videos folder falls back as when the
// file is missing.
void user_dirs_pipe(TempHome& home, Planted& planted) {
  planted.pipe(home.config().parent_path() / "user-dirs.dirs");
  AppProcess app({}, env_of(home));
  auto status = app.command("recorder_status", json::object(), 10s);
  ASSERT_TRUE(status.contains("ok")) << "start-up was held: " << status.dump();
}

bool is_folder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Launch recovery with the sessions folder a link: nothing is joined from it nor removed in it, and opening a long
// recording refuses it.
void sessions_link(TempHome& home, Planted& planted) {
  planted.link_folder(home.local_data() / "sessions",
                      {{"notes.txt", "mine"}, {"holiday/photo.jpg", "mine"},
                       {"2026-01-01_00-00-00/part_000001.ts", "the user's own, named like a part"},
                       {"2026-01-01_00-00-00/concat.txt", "mine"}});
  write_small_recording(home);
  AppProcess app({}, env_of(home));
  EXPECT_TRUE(app.wait_stderr("recorder: no long recordings recovered: ", 20s)) << app.stderr_text();
  ASSERT_NO_FATAL_FAILURE(start_recorder(app));
  auto opened = app.command("recorder_session", json::object(), 20s);
  EXPECT_TRUE(opened.contains("err")) << opened.dump();
  EXPECT_TRUE(app.command("recorder_stop", json::object(), 30s).contains("ok"));
}

// A recording whose buffer place holds a link to the user's folder, or a file of the user's.
void buffer_place(TempHome& home, Planted& planted, bool link) {
  const fs::path buffer = home.local_data() / "buffer";
  if (link) {
    planted.link_folder(buffer, {{"seg_000.ts", "the user's own, named like a segment"},
                                 {"concat.txt", "mine"}, {"notes.txt", "mine"}});
  } else {
    write_bytes(buffer, "mine\n");
  }
  write_small_recording(home);
  AppProcess app({}, env_of(home));
  ASSERT_NO_FATAL_FAILURE(start_recorder(app));
  EXPECT_TRUE(is_folder(buffer));
  auto stopped = app.command("recorder_stop", json::object(), 30s);
  EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
  // What stood there is kept beside it, as it was.
  if (!link) {
    EXPECT_EQ(read_bytes(home.local_data() / "buffer.left-1"), "mine\n");
  }
}

// A pipe named like a segment among the buffer's segments during a recording: saves answer, the next one too.
void buffer_pipe(TempHome& home, Planted& planted) {
  write_small_recording(home);
  AppProcess app({}, env_of(home));
  ASSERT_NO_FATAL_FAILURE(start_recorder(app));
  const fs::path buffer = home.local_data() / "buffer";
  auto segments = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(buffer)) n += e.path().extension() == ".ts";
    return n;
  };
  ASSERT_TRUE(testing_support::eventually([&] { return segments() >= 3; }, 60s)) << app.stderr_text();
  // Planted now, it is older than the segment being written: a save of the newest seconds would take it.
  planted.pipe(buffer / "seg_900.ts");
  for (int i = 0; i < 2; ++i) {
    auto saved = app.command("recorder_save_clip", json::object(), 30s);
    ASSERT_FALSE(saved.is_null()) << "save " << i << " never answered";
    if (saved.contains("ok")) {
      EXPECT_TRUE(is_plain_file(saved["ok"]["path"].get<std::string>())) << saved.dump();
    } else {
      EXPECT_NE(saved["err"], "busy") << saved.dump();
    }
  }
  EXPECT_TRUE(app.command("recorder_stop", json::object(), 30s).contains("ok"));
}

// A download whose target name in the clips folder is a link to a video elsewhere.
void download_link(TempHome& home, Planted&) {
  const fs::path video = home.root() / "elsewhere.mp4";
  ASSERT_TRUE(testing_support::make_video(video, 1));
  const std::string before = read_bytes(video);
  fs::create_directories(home.clips());
  fs::create_symlink(video, home.clips() / "loc1.mp4");
  AppProcess app({}, env_of(home));
  // Nothing listens there: no download happens, so none may be answered.
  auto got = app.command("recorder_download_clip",
                         {{"url", "https://127.0.0.1:9/clip.mp4"}, {"localId", "loc1"}, {"clipId", "c1"}}, 30s);
  EXPECT_EQ(got["err"], "downloadFailed") << got.dump();
  EXPECT_EQ(read_bytes(video), before);
  EXPECT_FALSE(fs::exists(fs::path(video).replace_extension("json")));
}

enum class TempHolds { Link, Folder, HardLink };

// The settings store's temporary name holds a link or a hard link (to the file outside), or a folder.
void settings_temp(TempHome& home, Planted& planted, TempHolds holds) {
  const fs::path tmp = home.config() / "recorder.json.tmp";
  if (holds == TempHolds::Link) {
    planted.link(tmp);
  } else if (holds == TempHolds::HardLink) {
    fs::create_directories(tmp.parent_path());
    fs::create_hard_link(planted.outside, tmp);
  } else {
    write_bytes(tmp / "mine.txt", "mine\n");
  }
  AppProcess app({}, env_of(home));
  auto saved = app.command("recorder_set_settings", {{"settings", {{"clipSeconds", 45}, {"startOnLaunch", false}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(json::parse(read_bytes(home.config() / "recorder.json"))["clipSeconds"], 45);
  const fs::path aside = home.config() / "recorder.json.tmp.left-1";
  if (holds == TempHolds::Folder) {
    EXPECT_EQ(read_bytes(aside / "mine.txt"), "mine\n");
  } else if (holds == TempHolds::HardLink) {
    EXPECT_EQ(read_bytes(aside), kOutside);
  }
}

// A clip whose details file name is a folder: storing a title or a cloud id there cannot succeed.
void details_folder(TempHome& home, Planted&) {
  const fs::path video = home.clips() / "A.mp4";
  fs::create_directories(home.clips());
  ASSERT_TRUE(testing_support::make_video(video, 1));
  write_bytes(home.clips() / "A.json" / "mine.txt", "mine\n");
  AppProcess app({}, env_of(home));
  auto titled = app.command("recorder_set_clip_title", {{"path", video.native()}, {"title", "Ace"}});
  EXPECT_TRUE(titled.contains("err")) << titled.dump();
  auto marked = app.command("recorder_mark_uploaded", {{"path", video.native()}, {"clipId", "c1"}});
  EXPECT_TRUE(marked.contains("err")) << marked.dump();
  EXPECT_EQ(read_bytes(home.clips() / "A.json" / "mine.txt"), "mine\n");
}

// Private output folders of joins left in the clips folder by a crash are swept at launch; only ours.
void join_leftovers(TempHome& home, Planted& planted) {
  const fs::path leftover = home.clips() / ".velmorak-out-k1ll3d";
  write_bytes(leftover / "Velmorak_2026-01-01_00-00-00.mp4", "partial");
  testing_support::set_mtime(leftover, std::chrono::system_clock::now() - std::chrono::hours(1));
  planted.link_folder(home.clips() / ".velmorak-out-lnk123", {{"Velmorak_X.mp4", "the user's own"}});
  // A real folder named alike holding a file of the user's beside one named as ours: only ours goes.
  const fs::path alike = home.clips() / ".velmorak-out-us3r01";
  write_bytes(alike / "notes.txt", "the user's own");
  write_bytes(alike / "Velmorak_2026-01-01_00-00-01.mp4", "partial");
  testing_support::set_mtime(alike, std::chrono::system_clock::now() - std::chrono::hours(1));
  AppProcess app({}, env_of(home));
  EXPECT_TRUE(testing_support::eventually([&] { return !fs::exists(leftover); }, 20s)) << app.stderr_text();
  EXPECT_TRUE(fs::is_symlink(home.clips() / ".velmorak-out-lnk123"));
  EXPECT_TRUE(app.wait_stderr("kept as .velmorak-out-us3r01.left-1", 20s)) << app.stderr_text();
  EXPECT_EQ(read_bytes(home.clips() / ".velmorak-out-us3r01.left-1" / "notes.txt"), "the user's own");
  EXPECT_TRUE(app.command("recorder_status").contains("ok"));
}

// A file of the user's at the single-instance socket's name: the first instance sets it aside and listens.
void instance_socket(TempHome& home, Planted&) {
  const fs::path folder = home.root() / "run" / platform::kIdentifier;
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  write_bytes(folder / "instance.sock", "mine\n");
  AppProcess app({}, env_of(home));
  EXPECT_TRUE(app.command("recorder_status").contains("ok"));
  EXPECT_EQ(read_bytes(folder / "instance.sock.left-1"), "mine\n");
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(folder / "instance.sock")));
}

struct Row {
  const char* place;
  std::function<void(TempHome&, Planted&)> run;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.place; }

class PlantedFile : public ::testing::TestWithParam<Row> {};

TEST_P(PlantedFile, NeverWrittenThroughNorWaitedOn) {
  TempHome home;
  Planted planted;
  planted.outside = home.root() / "outside.txt";
  write_bytes(planted.outside, kOutside);
  GetParam().run(home, planted);
  const std::string after = read_bytes(planted.outside);
  EXPECT_TRUE(after == kOutside) << "a file outside the folder was written: now " << after.size() << " bytes";
  if (!planted.user_folder.empty()) {
    EXPECT_EQ(snapshot(planted.user_folder), planted.user_before) << "the user's folder behind the link changed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, PlantedFile,
    ::testing::Values(
        Row{"ProxyPart", proxy_part}, Row{"ExportPoster", export_poster}, Row{"SessionJoin", session_join},
        Row{"ClipSave", clip_save}, Row{"ProxiesFolderLink", proxies_folder}, Row{"AssetsFolderLink", assets_folder},
        Row{"StudioMediaFolderLink", studio_media_folder}, Row{"StudioMediaPartFile", studio_media_part},
        Row{"KeychainFolderLink", keychain_folder},
        Row{"UserDirsPipe", user_dirs_pipe},
        Row{"SessionsFolderLink", sessions_link},
        Row{"BufferFolderLink", [](TempHome& h, Planted& p) { buffer_place(h, p, true); }},
        Row{"BufferIsAFile", [](TempHome& h, Planted& p) { buffer_place(h, p, false); }},
        Row{"BufferSegmentPipe", buffer_pipe}, Row{"DownloadTargetLink", download_link},
        Row{"SettingsTempLink", [](TempHome& h, Planted& p) { settings_temp(h, p, TempHolds::Link); }},
        Row{"SettingsTempFolder", [](TempHome& h, Planted& p) { settings_temp(h, p, TempHolds::Folder); }},
        Row{"SettingsTempHardLink", [](TempHome& h, Planted& p) { settings_temp(h, p, TempHolds::HardLink); }},
        Row{"DetailsFileFolder", details_folder}, Row{"JoinLeftovers", join_leftovers},
        Row{"FaceitTargetPipe",
            [](TempHome& h, Planted& p) { faceit_open(h, [&](const fs::path& t) { p.pipe(t); }); }},
        Row{"FaceitPartPipe",
            [](TempHome& h, Planted& p) { faceit_open(h, [&](const fs::path& t) { p.pipe(t.native() + ".part"); }); }},
        Row{"FaceitPartFile",
            [](TempHome& h, Planted&) {
              faceit_open(h, [&](const fs::path& t) { write_bytes(t.native() + ".part", "the user's part"); });
              EXPECT_EQ(read_bytes(h.local_data() / "demos" / ("faceit-" + kKey + ".dem.part.left-1")),
                        "the user's part");
            }},
        Row{"FaceitTargetLink",
            [](TempHome& h, Planted&) {
              // The file outside even holds a demo: a link is still not reused as the unpacked file.
              faceit_open(h, [&](const fs::path& t) {
                write_bytes(h.root() / "elsewhere.dem", packing::demo("de_dust2"));
                fs::create_directories(t.parent_path());
                fs::create_symlink(h.root() / "elsewhere.dem", t);
              });
              EXPECT_EQ(read_bytes(h.root() / "elsewhere.dem"), packing::demo("de_dust2"));
            }},
        Row{"DemosFolderLink",
            [](TempHome& h, Planted& p) {
              faceit_open(h, [&](const fs::path& t) {
                p.link_folder(t.parent_path(), {{t.filename().native(), "the user's demo"},
                                                {t.filename().native() + ".part", "the user's part"}});
              });
            }},
        Row{"RestoreTargetPipe",
            [](TempHome& h, Planted& p) {
              settings_restore(
                  h, [&](const fs::path&, const fs::path& target) { p.pipe(target); },
                  "demo movie: could not put the CS2 settings back: ");
              EXPECT_TRUE(fs::exists(h.local_data() / "cs2-settings-backup.json"));
            }},
        Row{"RestoreBackupLink",
            [](TempHome& h, Planted&) {
              settings_restore(
                  h,
                  [&](const fs::path& backup, const fs::path&) {
                    fs::rename(backup, h.root() / "elsewhere.json");
                    fs::create_symlink(h.root() / "elsewhere.json", backup);
                  },
                  "demo movie: the settings backup is unreadable; kept as cs2-settings-backup.json.left-1");
              EXPECT_FALSE(fs::exists(h.root() / "cfg" / "cs2_video.txt"));
              EXPECT_TRUE(fs::exists(h.root() / "elsewhere.json"));
              EXPECT_TRUE(fs::is_symlink(h.local_data() / "cs2-settings-backup.json.left-1"));
            }},
        Row{"RestoreBackupFile",
            [](TempHome& h, Planted&) {
              settings_restore(
                  h, [&](const fs::path& backup, const fs::path&) { write_bytes(backup, "the user's notes\n"); },
                  "demo movie: the settings backup is unreadable; kept as cs2-settings-backup.json.left-1");
              EXPECT_EQ(read_bytes(h.local_data() / "cs2-settings-backup.json.left-1"), "the user's notes\n");
              EXPECT_FALSE(fs::exists(h.local_data() / "cs2-settings-backup.json"));
            }},
        Row{"InstanceSocketFile", instance_socket}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.place); });

}  // namespace
