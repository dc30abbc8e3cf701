/*
 * Tests clip library commands in a temporary home: the path guard on retitling and deleting, the
 * details record kept beside a clip, moving a clip and its companion files to the Trash, and
 * downloading clips over HTTPS. Downloads come from a local TLS server whose replies each test
 * scripts. The `Library` fixture registers app state and locates the clips and Trash folders.
 * `Download` adds the server, options that trust its CA, and listings of partial files. Download
 * checks look at the files left on disk, the error code, standard-error lines that must never
 * carry a URL query, and the server's request count.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "clip_library/clip_library.hpp"
#include "clip_meta/clip_meta.hpp"
#include "lib/run.hpp"
#include "platform/trash.hpp"
#include "recorder/recorder.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"
#include "support/tls_server.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;
using namespace std::chrono_literals;

// An `ASSERT` inside a void helper only leaves the helper; the calling test goes on.
void touch(const fs::path& p, const std::string& bytes = "x") { ASSERT_TRUE(base::write_file(p, bytes)); }

// One chunk and the last chunk: a body whose length is not declared.
std::string fmt_chunked(const std::string& body) {
  char size[32];
  // The chunk size line is hexadecimal: 1000 bytes gives "3e8".
  std::snprintf(size, sizeof size, "%zx", body.size());
  // For "abc" this gives "3\r\nabc\r\n0\r\n\r\n": one chunk, then the zero-length chunk that ends
  // the body.
  return std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
}

// A real, small H.264 clip made once for the whole file.
const std::string& sample_video() {
  // A function-local static is initialised once, even if several threads reach it first.
  static const std::string bytes = [] {
    testing_support::TempDir dir;
    base::Command c;
    c.program = "ffmpeg";
    // A 320x240 test pattern at 10 fps for 2 seconds; later a download checks for width 320.
    c.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t",
              "2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", (dir.path() / "s.mp4").native()};
    auto r = base::run(c, std::chrono::seconds(60));
    // An empty string means ffmpeg failed or the file could not be read; tests that need the clip
    // check for this first.
    return r && r->success() ? base::read_file(dir.path() / "s.mp4").value_or("") : std::string();
  }();
  return bytes;
}

class Library : public ::testing::Test {
 protected:
  TempHome home;
  // Members are initialised in declaration order, so `home` exists before `app` reads its folders.
  shell::App app{home.folders()};
  // State must be registered before any command runs against `app`.
  void SetUp() override { lib::register_state(app); }
  fs::path clips() { return *recorder::clips_dir(app); }
  fs::path trash() { return platform::trash_dir(); }
};

TEST_F(Library, GuardRefusesWhatIsNotAnMp4FileInsideTheClipsFolder) {
  touch(clips() / "a.MP4");
  fs::create_directories(clips() / "dir.mp4");
  touch(home.root() / "out.mp4");
  fs::create_symlink(home.root() / "out.mp4", clips() / "link.mp4");
  // Each path fails for its own reason: an uppercase extension, a directory, a file outside the
  // clips folder, a link out of it, a missing file, or a climb out through "..".
  for (auto p : {clips() / "a.MP4", clips() / "dir.mp4", home.root() / "out.mp4", clips() / "link.mp4",
                 clips() / "none.mp4", clips() / ".." / ".." / "out.mp4"}) {
    EXPECT_EQ(clip_library::recorder_set_clip_title(app, p.string(), "t").error(), "clipNotFound") << p;
    EXPECT_EQ(clip_library::recorder_delete_clip(app, p.string()).error(), "clipNotFound") << p;
  }
  // The refused delete left the file outside the clips folder in place.
  EXPECT_TRUE(fs::exists(home.root() / "out.mp4"));
}

TEST_F(Library, SetTitleKeepsOtherFieldsOrStartsAVersion1Record) {
  auto v = clips() / "a.mp4";
  touch(v);
  // The "." segment is normalised away, and the title is trimmed of surrounding spaces.
  auto r = clip_library::recorder_set_clip_title(app, (clips() / "." / "a.mp4").string(), "  Ace  ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, v.string());  // the canonical path
  EXPECT_EQ(r->title, "Ace");
  // With no record yet, a version 1 record is written with null measurements and only the title
  // set.
  EXPECT_EQ(*base::read_file(clip_meta::details_path(v)),
            "{\n  \"version\": 1,\n  \"durationSeconds\": null,\n  \"width\": null,\n  \"height\": null,\n"
            "  \"title\": \"Ace\"\n}");

  clip_meta::ClipMeta old{5, 9.5, 1, 2, "c", "old", "cs2", false, std::nullopt};
  clip_meta::write(v, old);
  // Both an absent title and a whitespace-only title clear it, and the rest of the existing record
  // stays as written.
  for (std::optional<std::string> none : {std::optional<std::string>(), std::optional<std::string>(" \t ")}) {
    r = clip_library::recorder_set_clip_title(app, v.string(), none);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->title);
    auto now = *clip_meta::read(v);
    auto expected = old;
    expected.title.reset();
    EXPECT_EQ(now, expected);
  }
}

TEST_F(Library, DeleteMovesTheVideoAndItsCompanionsToTheTrash) {
  auto v = clips() / "Velmorak_1.mp4";
  // Each file holds its own extension as content, so the Trash copies can be told apart.
  for (auto ext : {".mp4", ".jpg", ".json", ".events.json"}) touch(clips() / (std::string("Velmorak_1") + ext), ext);
  auto other = clips() / "keep.mp4";
  touch(other);
  // The same name in the Trash already: the new one is numbered, nothing there is replaced.
  fs::create_directories(trash() / "files");
  touch(trash() / "files" / "Velmorak_1.mp4", "older");
  // The video's companions are its poster, details and events file, four files in all.
  EXPECT_EQ(clip_library::clip_files(v).size(), 4u);
  ASSERT_TRUE(clip_library::recorder_delete_clip(app, v.string()));
  for (auto ext : {".mp4", ".jpg", ".json", ".events.json"})
    EXPECT_FALSE(fs::exists(clips() / (std::string("Velmorak_1") + ext))) << ext;
  EXPECT_EQ(*base::read_file(trash() / "files" / "Velmorak_1.mp4"), "older");
  // Only the clashing name gets ".2" before its extension; the other files keep their names.
  EXPECT_EQ(*base::read_file(trash() / "files" / "Velmorak_1.2.mp4"), ".mp4");
  EXPECT_EQ(*base::read_file(trash() / "files" / "Velmorak_1.jpg"), ".jpg");
  EXPECT_EQ(*base::read_file(trash() / "files" / "Velmorak_1.events.json"), ".events.json");
  auto info = *base::read_file(trash() / "info" / "Velmorak_1.2.mp4.trashinfo");
  // The info file starts with the section header, the original path, then the deletion date.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + v.string() + "\nDeletionDate=", 0), 0u) << info;
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(Library, DeleteStopsAtTheFirstFileThatDoesNotMove) {
  auto v = clips() / "b.mp4";
  touch(v);
  touch(clips() / "b.json");
  // The poster vanished after the list was made: the video is trashed, the details stay.
  auto r = clip_library::move_to_trash({v, clips() / "b.jpg", clips() / "b.json"});
  EXPECT_EQ(r.error(), "deleteFailed");
  EXPECT_FALSE(fs::exists(v));
  EXPECT_TRUE(fs::exists(trash() / "files" / "b.mp4"));
  EXPECT_TRUE(fs::exists(clips() / "b.json"));
  // No info entry is written for the file that failed to move.
  EXPECT_FALSE(fs::exists(trash() / "info" / "b.jpg.trashinfo"));
}

class Download : public Library {
 protected:
  support::TlsServer server;
  clip_library::DownloadOptions options() {
    clip_library::DownloadOptions o;
    // The options trust the test server's certificate authority, so its TLS certificate is
    // accepted.
    o.ca_pem = server.ca_pem();
    return o;
  }
  std::vector<std::string> part_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(clips()))
      if (e.path().extension() == ".part") out.push_back(e.path().filename());
    return out;
  }
  // Partial files and what was set aside from them ("<name>.part.left-N").
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(clips()))
      if (e.path().filename().native().find(".part") != std::string::npos) out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(Download, StoresTheClipWithPosterAndDetails) {
  ASSERT_FALSE(sample_video().empty());
  server.script([&](const support::HttpRequest&) {
    support::HttpReply r;
    r.body = sample_video();
    return r;
  });
  // The signed query must never show in output; the title is trimmed as in retitling.
  auto got = clip_library::recorder_download_clip(app, server.url("/v.mp4?X-Amz-Signature=secret"), "local-1",
                                                  "cloud-9", " Clutch ", options());
  ASSERT_TRUE(got) << got.error();
  auto target = clips() / "local-1.mp4";
  EXPECT_EQ(got->path, target.string());
  EXPECT_EQ(got->cloud_clip_id, "cloud-9");
  EXPECT_EQ(got->title, "Clutch");
  EXPECT_EQ(got->width, 320u);
  EXPECT_TRUE(got->poster_path);
  EXPECT_EQ(*base::read_file(target), sample_video());
  auto meta = *clip_meta::read(target);
  EXPECT_EQ(meta.version, 1u);
  EXPECT_EQ(meta.cloud_clip_id, "cloud-9");
  EXPECT_EQ(meta.title, "Clutch");
  EXPECT_TRUE(part_files().empty());

  // A second download of the same local id answers the clip without the network and leaves its details alone.
  auto before = *base::read_file(clip_meta::details_path(target));
  // Port 1 is not reachable, so success here proves the stored clip was answered without a
  // request.
  auto again = clip_library::recorder_download_clip(app, "https://127.0.0.1:1/nothing", "local-1", "other", "T2");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cloud_clip_id, "cloud-9");
  EXPECT_EQ(*base::read_file(clip_meta::details_path(target)), before);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Download, FailuresLeaveNothingAndNeverLogTheQuery) {
  // Bodies of 1000 bytes pass; 1001 fail, whether declared up front or counted as chunks arrive.
  std::uint64_t cap = 1000;
  server.script([&](const support::HttpRequest& req) {
    support::HttpReply r;
    // The comma operator sets both the status and the body in one statement.
    if (req.target.starts_with("/missing")) r.status = 404, r.body = "no such key";
    if (req.target.starts_with("/declared")) r.body = std::string(cap + 1, 'x');
    if (req.target.starts_with("/exact")) r.body = std::string(cap, 'x');
    // The server adds a Content-Length of the encoded size (more than the cap), which chunked framing overrides:
    // the cap then applies to the bytes as they arrive.
    if (req.target.starts_with("/chunked-over")) {
      r.headers = {{"Transfer-Encoding", "chunked"}};
      r.body = fmt_chunked(std::string(cap + 1, 'y'));
    } else if (req.target.starts_with("/chunked")) {
      r.headers = {{"Transfer-Encoding", "chunked"}};
      r.body = fmt_chunked(std::string(cap, 'y'));
    }
    if (req.target.starts_with("/cut")) {
      r.body = std::string(cap, 'z');
      // The server closes after 10 bytes of a body it declared as 1000.
      r.drop_after_written = 10;
    }
    if (req.target.starts_with("/to-http")) {
      r.status = 302;
      // A redirect to plain http, whose query must not be logged either.
      r.headers = {{"Location", "http://127.0.0.1:9/x?sig=other"}};
    }
    return r;
  });
  auto o = options();
  o.cap = cap;
  const std::string secret = "X-Amz-Signature=topsecret&X-Amz-Credential=key";
  struct Case {
    std::string path;
    bool ok;
    std::string line;
  };
  const Case cases[] = {
      {"/missing", false, "library: storage answered 404 Not Found\n"},
      {"/declared", false, ""},
      {"/exact", true, ""},
      {"/chunked", true, ""},
      {"/chunked-over", false, ""},
      {"/cut", false, ""},
      {"/to-http", false, "library: download failed: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto target = clips() / ("t" + std::to_string(n++) + ".mp4");
    testing::internal::CaptureStderr();
    // Each case downloads to its own name, t0.mp4 to t6.mp4.
    auto r = clip_library::download_to(server.url(c.path + "?" + secret), target, o);
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.has_value(), c.ok) << c.path;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "downloadFailed");
    }
    // The target exists exactly when the download succeeded, and no partial file is left either
    // way.
    EXPECT_EQ(fs::exists(target), c.ok) << c.path;
    EXPECT_TRUE(part_files().empty()) << c.path;
    if (c.line.empty()) {
      EXPECT_EQ(err, "") << c.path;
    } else {
      EXPECT_EQ(err.rfind(c.line, 0), 0u) << c.path << ": " << err;
    }
    EXPECT_EQ(err.find("topsecret"), std::string::npos) << err;
    EXPECT_EQ(err.find("sig=other"), std::string::npos) << err;
  }
}

// Only https is spoken, redirects included: a live plain-http server that would answer with a clip is never
// reached, whether storage redirects there or the address itself is plain.
TEST_F(Download, NeverReachesPlainHttp) {
  // A plain-http listener that would serve 1000 bytes and counts how often it is contacted.
  testing_support::PlainHttpListener plain(std::string(1000, 'v'));
  server.script([&](const support::HttpRequest&) {
    support::HttpReply r;
    r.status = 302;
    r.headers = {{"Location", plain.url("/clip.mp4")}};
    return r;
  });
  // The first address reaches plain http through a redirect, the second names it directly.
  for (const std::string& url : {server.url("/to-http"), plain.url("/clip.mp4")}) {
    SCOPED_TRACE(url);
    const auto target = clips() / "t.mp4";
    testing::internal::CaptureStderr();
    auto r = clip_library::download_to(url, target, options());
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "downloadFailed");
    EXPECT_FALSE(fs::exists(target));
  }
  // Only the redirecting request reached the TLS server.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(plain.contacted(), 0);
}

TEST_F(Download, RefusedAddressesNeverReachTheNetwork) {
  testing::internal::CaptureStderr();
  // Replacing the first five characters turns "https" into "http". A plain scheme and an uppercase
  // one are both refused silently before any request.
  EXPECT_EQ(clip_library::recorder_download_clip(app, server.url("/x").replace(0, 5, "http"), "a", "b", {}).error(),
            "downloadFailed");
  EXPECT_EQ(clip_library::recorder_download_clip(app, "HTTPS://127.0.0.1/x", "a", "b", {}).error(), "downloadFailed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(server.requests().empty());

  testing::internal::CaptureStderr();
  EXPECT_EQ(clip_library::recorder_download_clip(app, "https://", "a", "b", {}).error(), "downloadFailed");
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("library: download failed: ", 0), 0u) << err;
  EXPECT_FALSE(fs::exists(clips() / "a.mp4"));

  // An address longer than the client takes is refused while the request is set up; the line names what was
  // refused, never the address.
  testing::internal::CaptureStderr();
  // About 9 million characters, beyond what the client accepts as a URL; the query's secret must
  // not be logged.
  const std::string huge = "https://127.0.0.1/" + std::string(9'000'000, 'a') + "?sig=topsecret";
  EXPECT_EQ(clip_library::download_to(huge, clips() / "h.mp4", options()).error(), "downloadFailed");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "library: download failed: the client refused option URL\n");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Download, ALinkAtTheTargetIsAFreeName) {
  ASSERT_FALSE(sample_video().empty());
  // The link leads to a clip elsewhere: it is never answered as the download, and what it leads to stays as it is.
  const fs::path elsewhere = home.root() / "elsewhere.mp4";
  ASSERT_TRUE(base::write_file(elsewhere, sample_video()));
  // A symbolic link sits at the target name and points to a real clip outside the clips folder.
  fs::create_symlink(elsewhere, clips() / "l.mp4");
  // The link does not count as an existing clip, so the download is attempted and fails at the
  // unreachable port.
  EXPECT_EQ(clip_library::recorder_download_clip(app, "https://127.0.0.1:1/nothing", "l", "x", {}, options()).error(),
            "downloadFailed");
  EXPECT_TRUE(fs::is_symlink(clips() / "l.mp4"));
  server.script([&](const support::HttpRequest&) {
    support::HttpReply r;
    r.body = sample_video();
    return r;
  });
  auto got = clip_library::recorder_download_clip(app, server.url("/l"), "l", "cloud-l", {}, options());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->cloud_clip_id, "cloud-l");
  // The link was replaced by the downloaded file, while the clip it pointed to kept its bytes and
  // got no details file.
  EXPECT_FALSE(fs::is_symlink(clips() / "l.mp4"));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(*base::read_file(elsewhere), sample_video());
  EXPECT_FALSE(fs::exists(home.root() / "elsewhere.json"));
}

TEST_F(Download, AFileOfTheUsersAtThePartNameIsSetAside) {
  // A file of the user's already sits at the partial name.
  ASSERT_TRUE(base::write_file(clips() / "p.mp4.part", "mine"));
  server.script([&](const support::HttpRequest&) {
    support::HttpReply r;
    r.body = sample_video();
    return r;
  });
  ASSERT_TRUE(clip_library::recorder_download_clip(app, server.url("/p"), "p", "x", {}, options()));
  EXPECT_EQ(*base::read_file(clips() / "p.mp4"), sample_video());
  // The user's file is moved aside as ".left-1" rather than overwritten or deleted.
  EXPECT_EQ(*base::read_file(clips() / "p.mp4.part.left-1"), "mine");
}

TEST_F(Download, ExistingTargetThatIsNotAFileIsDownloadedOver) {
  // A folder under the target name cannot be replaced: the rename fails and the partial file stays.
  fs::create_directories(clips() / "d.mp4" / "inner");
  server.script([](const support::HttpRequest&) {
    support::HttpReply r;
    r.body = "bytes";
    return r;
  });
  EXPECT_EQ(clip_library::recorder_download_clip(app, server.url("/d"), "d", "x", {}, options()).error(),
            "downloadFailed");
  // Here the partial file stays with the downloaded bytes.
  EXPECT_EQ(*base::read_file(clips() / "d.mp4.part"), "bytes");
}

// A double click: two downloads of one clip at once. Storage holds its answer until a second request arrives (or a
// while has passed), so two transfers, should both reach it, surely overlap; the second download must instead wait
// for the first and answer as it does, leaving one clip or none and no partial file.
TEST_F(Download, TwoDownloadsOfOneClipAtOnceAnswerTheFirstsOutcome) {
  const std::string& video = sample_video();
  ASSERT_FALSE(video.empty());
  std::mutex mu;
  std::condition_variable cv;
  std::size_t heads = 0;
  bool cut = false;
  server.script([&](const support::HttpRequest&) {
    support::HttpReply r;
    std::unique_lock lock(mu);
    ++heads;
    cv.notify_all();
    // Each request waits until a second one arrives or the scaled 500ms pass, so two concurrent
    // transfers would surely overlap.
    cv.wait_for(lock, testing_support::scaled(500ms), [&] { return heads >= 2; });
    r.body = video;
    // A chunk of a size/8 + 1 bytes sends the body in at most 8 writes, 5ms apart.
    r.write_chunk = video.size() / 8 + 1;
    r.write_pause = 5ms;  // spreads the body over several writes
    // With `cut`, the connection drops after half the body.
    if (cut) r.drop_after_written = video.size() / 2;
    return r;
  });

  for (bool cut_short : {false, true}) {
    SCOPED_TRACE(cut_short ? "cut short" : "whole");
    const std::string id = cut_short ? "twice-cut" : "twice-whole";
    // The count is taken per round so each round's own requests can be counted.
    const auto requests_before = server.requests().size();
    {
      std::lock_guard lock(mu);
      cut = cut_short;
      // The handler reads `cut` and `heads` on the server's thread, so they are reset under the
      // lock.
      heads = 0;
    }
    auto download = [&] {
      return clip_library::recorder_download_clip(app, server.url("/" + id), id, "cloud-" + id, "Ace", options());
    };
    auto first = std::async(std::launch::async, download);
    {
      std::unique_lock lock(mu);
      // The second download starts only once the first has reached the server, so both are in
      // flight together.
      ASSERT_TRUE(cv.wait_for(lock, testing_support::scaled(20s), [&] { return heads >= 1; }));
    }
    auto second = std::async(std::launch::async, download);
    const auto a = first.get();
    const auto b = second.get();

    const auto target = clips() / (id + ".mp4");
    // A success compares by its path and a failure by its error code, so the two outcomes can be
    // checked for equality.
    const auto answer = [](const base::Result<recorder::ClipFile>& r) { return r ? r->path : r.error(); };
    EXPECT_EQ(answer(a), cut_short ? "downloadFailed" : target.string());
    EXPECT_EQ(answer(b), answer(a));
    if (b) {
      EXPECT_EQ(b->cloud_clip_id, "cloud-" + id);
      EXPECT_EQ(b->title, "Ace");
    }
    EXPECT_EQ(base::read_file(target).value_or("none"), cut_short ? "none" : video);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // Exactly one request per round shows that the second download waited instead of fetching.
    EXPECT_EQ(server.requests().size() - requests_before, 1u);
  }
  std::size_t clips_held = 0;
  // Only the whole round leaves an .mp4; the cut round leaves none.
  for (const auto& e : fs::directory_iterator(clips())) clips_held += e.path().extension() == ".mp4";
  EXPECT_EQ(clips_held, 1u);
}

// Something else takes the partial name while the body is coming (the user, another program): the download never
// places that file as the clip nor deletes it, whether the body arrives whole or not.
TEST_F(Download, OnlyTheFileItWroteIsPlacedOrRemoved) {
  const std::size_t chunk = 16 * 1024;
  std::atomic<bool> cut = false;
  server.script([&](const support::HttpRequest&) {
    support::HttpReply r;
    r.body = std::string(2 * chunk, 'v');
    r.write_chunk = chunk;
    // The window in which the name is taken: between the first half of the body and the second.
    r.write_pause = testing_support::scaled(500ms);
    if (cut) r.drop_after_written = chunk;
    return r;
  });
  for (bool cut_short : {false, true}) {
    SCOPED_TRACE(cut_short ? "cut short" : "whole");
    cut = cut_short;
    const auto target = clips() / (cut_short ? "taken-cut.mp4" : "taken-whole.mp4");
    const fs::path part = target.native() + ".part";
    const fs::path moved = target.native() + ".moved";
    testing::internal::CaptureStderr();
    auto transfer =
        std::async(std::launch::async, [&] { return clip_library::download_to(server.url("/t"), target, options()); });
    // Once the download's partial file appears, it is moved aside and a different file is put at
    // its name.
    const bool begun = testing_support::eventually([&] { return fs::exists(part); });
    if (begun) {
      fs::rename(part, moved);
      touch(part, "theirs");
    }
    const auto r = transfer.get();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(begun);
    // Both rounds must fail; a success would show as "placed" and not match.
    EXPECT_EQ(r ? "placed" : r.error(), "downloadFailed");
    EXPECT_FALSE(fs::exists(target));
    // The file put at the partial name is left as it was, neither moved to the target nor removed.
    EXPECT_EQ(base::read_file(part).value_or(""), "theirs");
  }
}

}  // namespace
