// The upload commands through the real binary over its stdio front end, against the loopback TLS server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/app_process.hpp"
#include "support/temp_home.hpp"
#include "support/tls_server.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(UploadOverStdio, SendReportsProgressAndAnswersSortedParts) {
  testing_support::TempHome home;
  std::filesystem::create_directories(home.clips());
  auto clip = home.clips() / "a.mp4";
  // 3 << 20 is 3,145,728 bytes. Part 1 covers the first 1 MiB and part 2 covers the remaining 2
  // MiB from offset 1 MiB.
  std::string bytes(3 << 20, 'v');
  std::ofstream(clip, std::ios::binary) << bytes;
  support::TlsServer server;
  // Each reply's ETag is the quoted request target, so the answer shows which URL served each
  // part.
  server.script([](const support::HttpRequest& r) {
    support::HttpReply reply;
    reply.headers = {{"ETag", "\"" + r.target + "\""}};
    if (r.target == "/2") reply.answer_delay = 300ms;  // finishes last, still answered second
    return reply;
  });

  testing_support::AppProcess app({}, home.env());
  // The settings make the app trust the server's CA and send progress on a 50 ms tick.
  ASSERT_EQ(app.control("upload.test_settings", {{"caPem", server.ca_pem()}, {"tickMs", 50}})["ok"], nullptr);
  ASSERT_EQ(app.command("upload_transfer_open", {{"transferId", "x"}})["ok"], nullptr);

  // The parts come in two accepted shapes, a positional array [partNumber, offset, size, url,
  // headers] and a named object. They are also out of order, with part 2 first.
  json parts = json::array({json::array({2, 1 << 20, 2 << 20, server.url("/2"), json::object()}),
                            {{"partNumber", 1}, {"offset", 0}, {"size", 1 << 20}, {"url", server.url("/1")},
                             {"headers", {{"x-amz-meta-a", "b"}}}}});
  auto answer = app.command("upload_transfer_send",
                            {{"transferId", "x"}, {"path", clip.string()}, {"parts", parts}, {"report", true}});
  // The answer is sorted by part number, and each etag matches its own URL.
  EXPECT_EQ(answer["ok"], json::parse(R"([{"partNumber":1,"etag":"\"/1\""},{"partNumber":2,"etag":"\"/2\""}])"))
      << answer.dump();
  auto events = app.events("upload://progress");
  ASSERT_GE(events.size(), 3u);
  // The final progress event reports all 3 MiB sent with no retry pending.
  EXPECT_EQ(events.back(),
            json({{"transferId", "x"}, {"sentBytes", 3 << 20}, {"totalBytes", 3 << 20}, {"retrying", false}}));
  // The transfer list holds this transfer's latest state, which equals the final progress event.
  EXPECT_EQ(app.command("upload_transfers")["ok"], json::array({events.back()}));

  // A part without its url is the shell's argument error; a poster-less clip command works on the same file.
  auto bad = app.command("upload_transfer_send", {{"transferId", "x"}, {"path", clip.string()},
                                                  {"parts", json::array({{{"partNumber", 1}, {"offset", 0},
                                                                          {"size", 1}, {"headers", json::object()}}})},
                                                  {"report", false}});
  // Part 1 has no url, so the command fails with an error that names the missing field.
  ASSERT_TRUE(bad.contains("err")) << bad.dump();
  EXPECT_THAT(bad["err"].get<std::string>(), ::testing::HasSubstr("url"));
  auto marked = app.command("recorder_mark_uploaded", {{"path", clip.string()}, {"clipId", "c-1"}});
  ASSERT_TRUE(marked.contains("ok")) << marked.dump();
  EXPECT_EQ(marked["ok"]["cloudClipId"], "c-1");
  // Through stdio too, a file outside the clips folder gets "clipNotFound".
  EXPECT_EQ(app.command("recorder_mark_uploaded", {{"path", (home.root() / "a.mp4").string()}, {"clipId", "c"}})["err"],
            "clipNotFound");
}

}  // namespace
