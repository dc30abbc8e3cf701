// Part uploads against the loopback TLS server: bytes, bounded parallelism, statuses, retries, the watchdog,
// cancellation, validation order, header filtering, diagnostics and progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "support/net.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "support/tls_server.hpp"
#include "upload/upload.hpp"

namespace {

using namespace std::chrono_literals;
using support::HttpReply;
using support::HttpRequest;
using ::testing::HasSubstr;
using ::testing::Not;

HttpReply ok_with_etag(const std::string& target) {
  HttpReply r;
  r.headers = {{"ETag", "\"tag" + target + "\""}};
  return r;
}

// Replies per request target, in order; once a target's list is used up, 200 with an entity tag.
class Script {
 public:
  void on(const std::string& target, std::vector<HttpReply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) queue_[target].push_back(std::move(r));
  }
  HttpReply next(const HttpRequest& req) {
    std::lock_guard lock(mu_);
    auto& q = queue_[req.target];
    if (q.empty()) return ok_with_etag(req.target);
    HttpReply r = std::move(q.front());
    q.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<HttpReply>> queue_;
};

HttpReply status(int s) {
  HttpReply r;
  r.status = s;
  return r;
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.clips());
    app_.set_event_sink([this](std::string_view name, const nlohmann::json& payload) {
      if (name != "upload://progress") return;
      std::lock_guard lock(events_mu_);
      events_.push_back(payload);
    });
    upload::Timing t;
    t.watchdog_poll = 50ms;
    // Long enough that a busy machine never looks stalled; the watchdog test sets its own.
    t.stall = testing_support::scaled(3000ms);
    t.first_pause = 30ms;
    t.second_pause = 90ms;
    t.tick = 20ms;
    transfers_.set_send_settings({t, server_.ca_pem()});
    server_.script([this](const HttpRequest& r) { return script_.next(r); });
    transfers_.open("t");
  }

  // A clip of `size` pseudo-random bytes in the clips folder.
  std::filesystem::path clip(std::size_t size, const std::string& name = "clip.mp4") {
    content_.resize(size);
    std::mt19937 rng(7);
    for (auto& c : content_) c = static_cast<char>(rng());
    auto path = home_.clips() / name;
    std::ofstream(path, std::ios::binary).write(content_.data(), static_cast<std::streamsize>(size));
    path_ = path;
    return path;
  }
  upload::PartTarget part(std::uint32_t n, std::uint64_t offset, std::uint64_t size,
                          std::map<std::string, std::string> headers = {}) {
    return {n, offset, size, server_.url("/p" + std::to_string(n) + "?X-Amz-Signature=SECRETSIG"),
            std::move(headers)};
  }
  base::Result<std::vector<upload::SentPart>> send(const std::vector<upload::PartTarget>& parts, bool report = true,
                                                   const std::string& id = "t") {
    return upload::send_file(app_, transfers_, id, path_.string(), parts, report);
  }
  std::vector<nlohmann::json> events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  std::vector<HttpRequest> requests_for(const std::string& target_prefix) {
    std::vector<HttpRequest> out;
    for (auto& r : server_.requests()) {
      if (r.target.starts_with(target_prefix + "?")) out.push_back(r);
    }
    return out;
  }

  testing_support::TempHome home_;
  shell::App app_{home_.folders()};
  upload::Transfers transfers_;
  support::TlsServer server_;
  Script script_;
  std::string content_;
  std::filesystem::path path_;
  std::mutex events_mu_;
  std::vector<nlohmann::json> events_;
};

TEST_F(SendTest, MultipartSendsEveryRangeOnceAtMostThreeAtATimeSortedByNumber) {
  const std::size_t mib = 1 << 20;
  clip(5 * mib + 123);
  // Slow answers keep three requests open together, so the fourth can only start once one has ended.
  for (int n = 1; n <= 5; ++n) {
    HttpReply r = ok_with_etag("/p" + std::to_string(n) + "?X-Amz-Signature=SECRETSIG");
    r.answer_delay = 150ms;
    script_.on("/p" + std::to_string(n) + "?X-Amz-Signature=SECRETSIG", {r});
  }
  std::vector<upload::PartTarget> parts = {
      part(3, 2 * mib, mib, {{"x-amz-meta-game", "cs2"}, {"Host", "evil.example"}, {"CONTENT-LENGTH", "1"},
                             {"Transfer-Encoding", "chunked"}, {"Connection", "close"}, {"Expect", "100-continue"}}),
      part(1, 0, mib), part(2, mib, mib), part(5, 4 * mib, mib + 123), part(4, 3 * mib, mib)};
  auto result = send(parts);
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->size(), 5u);
  for (std::uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*result)[i].part_number, i + 1);
    EXPECT_EQ((*result)[i].etag, "\"tag/p" + std::to_string(i + 1) + "?X-Amz-Signature=SECRETSIG\"");
  }

  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(server_.max_in_flight(), 3u);
  for (const auto& p : parts) {
    auto mine = requests_for("/p" + std::to_string(p.part_number));
    ASSERT_EQ(mine.size(), 1u);
    const auto& r = mine[0];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_TRUE(r.body_complete);
    EXPECT_EQ(r.body_sha256, support::sha256_hex(std::string_view(content_).substr(p.offset, p.size)));
    EXPECT_EQ(r.header("content-length"), std::to_string(p.size));
    EXPECT_EQ(r.header("host"), "127.0.0.1:" + std::to_string(server_.port()));
    EXPECT_FALSE(r.header("expect"));
    EXPECT_FALSE(r.header("transfer-encoding"));
    // The part's own length comes before the headers the address asked for.
    auto cl = std::find_if(r.headers.begin(), r.headers.end(), [](auto& h) { return h.first == "Content-Length"; });
    auto meta = std::find_if(r.headers.begin(), r.headers.end(), [](auto& h) { return h.first == "x-amz-meta-game"; });
    if (p.part_number == 3) {
      ASSERT_NE(meta, r.headers.end());
      EXPECT_EQ(meta->second, "cs2");
      EXPECT_LT(cl - r.headers.begin(), meta - r.headers.begin());
      EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                              [](auto& h) { return h.first == "Host" || h.first == "host"; }), 1);
    }
  }
  // The fourth started request began only after one of the first three ended.
  std::vector<HttpRequest> by_start = reqs;
  std::sort(by_start.begin(), by_start.end(), [](auto& a, auto& b) { return a.started < b.started; });
  auto first_end = std::min({by_start[0].ended, by_start[1].ended, by_start[2].ended});
  EXPECT_GE(by_start[3].started, first_end);
}

struct StatusCase {
  const char* name;
  std::vector<int> statuses;  // the answers to the part's requests in order; 0 = 200 without an entity tag
  std::uint32_t part_number;
  std::string expected;  // "" = success
  std::size_t requests;
  bool retried;
};

TEST_F(SendTest, StatusesRetriesAndEntityTags) {
  const StatusCase cases[] = {
      {"503 twice then 200", {503, 503, 200}, 1, "", 3, true},
      {"503 three times", {503, 503, 503}, 1, "uploadFailed", 3, true},
      {"500 then 200", {500, 200}, 1, "", 2, true},
      {"408 then 200", {408, 200}, 1, "", 2, true},
      {"429 then 200", {429, 200}, 1, "", 2, true},
      {"403 expires", {403}, 1, "uploadExpired", 1, false},
      {"404 is not retried", {404}, 1, "uploadFailed", 1, false},
      {"a redirect is not followed", {307}, 1, "uploadFailed", 1, false},
      {"no entity tag for part 1", {0}, 1, "uploadFailed", 1, false},
      {"no entity tag for part 0", {0}, 0, "", 1, false},
  };
  clip(300000);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = "/r" + std::to_string(round++);
    std::vector<HttpReply> replies;
    for (int s : c.statuses) {
      HttpReply r = s == 0 ? HttpReply{} : status(s);
      if (s == 200) r.headers = {{"etag", "\"x\""}};
      if (s == 307) r.headers = {{"Location", server_.url("/elsewhere")}};
      replies.push_back(r);
    }
    script_.on(target, replies);
    auto before = server_.requests().size();
    // A retry mark is up from the first retryable answer until the part ends, so every later attempt of a retried
    // part arrives while it is up; the watcher only adds a look between the requests.
    std::atomic<bool> saw_retrying{false};
    server_.script([&](const HttpRequest& r) {
      if (transfers_.get("t")->retrying.load() != 0) saw_retrying = true;
      return script_.next(r);
    });
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done) {
        if (transfers_.get("t")->retrying.load() != 0) saw_retrying = true;
        std::this_thread::sleep_for(2ms);
      }
    });
    auto started = std::chrono::steady_clock::now();
    auto result = upload::send_file(app_, transfers_, "t", path_.string(),
                                    {{c.part_number, 10, 200000, server_.url(target), {}}}, false);
    auto elapsed = std::chrono::steady_clock::now() - started;
    done = true;
    watch.join();
    if (c.expected.empty()) {
      ASSERT_TRUE(result) << result.error();
      ASSERT_EQ(result->size(), 1u);
      EXPECT_EQ((*result)[0].etag, c.statuses.back() == 0 ? std::nullopt : std::optional<std::string>("\"x\""));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected);
    }
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size() - before, c.requests);
    EXPECT_EQ(saw_retrying.load(), c.retried);
    EXPECT_EQ(transfers_.get("t")->retrying.load(), 0u);
    // Pauses of 30 ms then 90 ms between the attempts; none after the third (the production pause would be 3 s).
    if (c.requests == 3) {
      EXPECT_GE(reqs[before + 1].started - reqs[before].started, 30ms);
      EXPECT_GE(reqs[before + 2].started - reqs[before + 1].started, 90ms);
      EXPECT_LT(elapsed, testing_support::scaled(2500ms));
    }
  }
  server_.script([this](const HttpRequest& r) { return script_.next(r); });
}

TEST_F(SendTest, EntityTagNameInAnyCaseAndTransportFailuresAreRetried) {
  clip(2 << 20);
  HttpReply odd = ok_with_etag("");
  odd.headers = {{"eTaG", "W/\"weak\""}};
  HttpReply drop_mid;
  drop_mid.drop_after_bytes = 100000;
  HttpReply drop_before;
  drop_before.drop_before_answer = true;
  script_.on("/a", {drop_mid, odd});
  script_.on("/b", {drop_before, odd});
  auto result = send({{1, 0, 1 << 20, server_.url("/a"), {}}, {2, 1 << 20, 1 << 20, server_.url("/b"), {}}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)[0].etag, "W/\"weak\"");
  EXPECT_EQ((*result)[1].etag, "W/\"weak\"");
  auto reqs = server_.requests();
  EXPECT_EQ(reqs.size(), 4u);
  // Progress ends at exactly the total: bytes of the dropped attempts were given back.
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["sentBytes"], 2 << 20);
  EXPECT_EQ(ev.back()["totalBytes"], 2 << 20);
}

TEST_F(SendTest, WatchdogFiresOnSilentStorageButNotOnASlowReader) {
  clip(6 << 20);
  HttpReply hang;
  hang.hang_after_body = true;
  script_.on("/hang", {hang});
  HttpReply slow = ok_with_etag("/slow");
  slow.read_chunk = 64 * 1024;
  slow.read_pause = 12ms;  // about 5 MB/s: a few seconds for the body, far beyond the stall limit
  script_.on("/slow", {slow});
  // The client hands the socket large slices, and a full socket buffer only drains at the reader's pace, so the
  // limit here must cover the drain of about half a loopback socket buffer at 5 MB/s.
  upload::Timing t;
  t.watchdog_poll = 100ms;
  t.stall = testing_support::scaled(2000ms);
  t.first_pause = 30ms;
  transfers_.set_send_settings({t, server_.ca_pem()});

  ::testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  auto hung = send({{1, 0, 1000, server_.url("/hang"), {}}}, false);
  auto retried_at = server_.requests().at(0).started;
  auto slowed = send({{1, 0, 6 << 20, server_.url("/slow"), {}}}, false);
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(hung) << hung.error();
  std::size_t hang_requests = 0, slow_requests = 0;
  for (auto& r : server_.requests()) {
    hang_requests += r.target == "/hang";
    slow_requests += r.target == "/slow";
  }
  EXPECT_EQ(hang_requests, 1u);  // the hung one is recorded when the server stops; the retry answered
  // The watchdog looks every 100 ms, so it fires between 0 and 100 ms past the limit after the last byte; then a
  // 30 ms pause.
  EXPECT_GE(retried_at - t0, t.stall + 30ms);
  EXPECT_LT(retried_at - t0, t.stall + testing_support::scaled(600ms));  // well before twice the limit
  ASSERT_TRUE(slowed) << slowed.error();
  EXPECT_EQ(slow_requests, 1u);
  // Once, for the hung attempt only.
  auto first = err.find("upload: nothing sent for");
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("upload: nothing sent for", first + 1), std::string::npos) << err;
}

TEST_F(SendTest, ExpiredPartStopsTheOthers) {
  const std::size_t mib = 1 << 20;
  clip(5 * mib);
  // Part 1 is refused at once; parts 2 and 3, started with it, would answer only much later; 4 and 5 wait their turn.
  script_.on("/p1?X-Amz-Signature=SECRETSIG", {status(403)});
  // No watchdog ends the slow ones: only the refusal can.
  upload::Timing t;
  t.stall = 600s;
  transfers_.set_send_settings({t, server_.ca_pem()});
  for (int n : {2, 3}) {
    HttpReply late = ok_with_etag("/p" + std::to_string(n));
    late.answer_delay = testing_support::scaled(60s);
    script_.on("/p" + std::to_string(n) + "?X-Amz-Signature=SECRETSIG", {late});
  }
  auto started = std::chrono::steady_clock::now();
  auto result = send({part(1, 0, mib), part(2, mib, mib), part(3, 2 * mib, mib), part(4, 3 * mib, mib),
                      part(5, 4 * mib, mib)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "uploadExpired");
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::scaled(30s));
  EXPECT_TRUE(requests_for("/p4").empty());
  EXPECT_TRUE(requests_for("/p5").empty());
  EXPECT_EQ(requests_for("/p1").size(), 1u);
  // The transfer itself is not cancelled: another send on it may still run.
  EXPECT_FALSE(transfers_.get("t")->cancel.cancelled());
}

TEST_F(SendTest, CancelEndsTheSendPromptlyAndWins) {
  clip(1 << 20);
  HttpReply hang;
  hang.hang_after_body = true;
  upload::Timing slow_timing;  // production waits: only the cancellation can end this quickly
  transfers_.set_send_settings({slow_timing, server_.ca_pem()});

  struct Case {
    const char* name;
    std::vector<HttpReply> replies;
    bool close;  // close the transfer rather than cancel it
  };
  std::vector<Case> cases = {{"while requests hang", {hang, hang}, false},
                             {"during a retry pause", {status(503)}, false},
                             {"closed while requests hang", {hang, hang}, true}};
  int round = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "c" + std::to_string(round++);
    transfers_.open(id);
    std::string target = "/" + id;
    script_.on(target, c.replies);
    std::atomic<int> answered{0};
    server_.script([&, target](const HttpRequest& r) {
      HttpReply reply = script_.next(r);
      if (r.target == target) ++answered;
      return reply;
    });
    auto before = events().size();
    auto fut = std::async(std::launch::async, [&, id, target] {
      return send({{1, 0, 1000, server_.url(target), {}}, {2, 0, 1000, server_.url(target), {}}}, true, id);
    });
    // Cancel only once the case's state is reached: both requests hanging, or part 1 in its pause after the 503
    // (part 2 was answered 200).
    auto transfer = transfers_.get(id);
    bool in_pause = c.replies.size() == 1;
    ASSERT_TRUE(testing_support::eventually([&] {
      return in_pause ? transfer->retrying.load() != 0 : answered.load() >= 2;
    }));
    auto t0 = std::chrono::steady_clock::now();
    if (c.close) {
      transfers_.close(id);
    } else {
      transfers_.cancel(id);
    }
    ASSERT_EQ(fut.wait_for(testing_support::scaled(2s)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, testing_support::scaled(500ms));
    auto result = fut.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "uploadCancelled");
    // With report the final event still goes out.
    EXPECT_GT(events().size(), before);
  }
  server_.script([this](const HttpRequest& r) { return script_.next(r); });
}

TEST_F(SendTest, EachAttemptReopensTheFileWithoutFollowingALink) {
  clip(1000);
  // After the first attempt, the checked clip is swapped for a link to another file of the same folder.
  upload::Timing t;
  t.first_pause = 200ms;
  transfers_.set_send_settings({t, server_.ca_pem()});
  auto real = home_.clips() / "other.mp4";
  std::ofstream(real) << std::string(1000, 'o');
  server_.script([&](const HttpRequest&) {
    std::filesystem::remove(path_);
    std::filesystem::create_symlink(real, path_);
    return status(503);
  });
  auto r = send({{1, 0, 1000, server_.url("/s"), {}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "clipNotFound");
  EXPECT_EQ(server_.requests().size(), 1u);
  server_.script([this](const HttpRequest& r) { return script_.next(r); });
}

// A part goes to https only: neither a redirect from storage nor a plain address reaches a live plain-http server
// that would take the part.
TEST_F(SendTest, NeverReachesPlainHttp) {
  testing_support::PlainHttpListener plain;
  clip(1000);
  HttpReply redirect = status(307);
  redirect.headers = {{"Location", plain.url("/p0")}};
  script_.on("/to-plain", {redirect});
  for (const std::string& url : {server_.url("/to-plain"), plain.url("/p0")}) {
    SCOPED_TRACE(url);
    auto r = send({{0, 0, 1000, url, {}}}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "uploadFailed");
  }
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(plain.contacted(), 0);
}

TEST_F(SendTest, ValidationOrder) {
  clip(1000);
  std::filesystem::create_directories(home_.root() / "outside");
  std::ofstream(home_.root() / "outside" / "x.mp4") << "x";
  std::ofstream(home_.clips() / "clip.mov") << "x";
  transfers_.open("cancelled");
  transfers_.cancel("cancelled");
  const std::string good = server_.url("/v");
  struct Case {
    const char* name;
    std::string path;
    std::string id;
    std::vector<upload::PartTarget> parts;
    std::string expected;
  };
  const std::uint64_t max = UINT64_MAX;
  std::vector<Case> cases = {
      {"outside the clips folder, before the transfer", (home_.root() / "outside/x.mp4").string(), "nope",
       {{1, 0, 1, "http://x", {}}}, "clipNotFound"},
      {"wrong extension", (home_.clips() / "clip.mov").string(), "t", {}, "clipNotFound"},
      {"unknown transfer, before the urls", path_.string(), "nope", {{1, 0, 1, "http://x", {}}}, "uploadCancelled"},
      {"plain http", path_.string(), "t", {{1, 0, 1, good, {}}, {2, 0, 1, "http://127.0.0.1/", {}}}, "uploadFailed"},
      {"scheme in capitals", path_.string(), "t", {{1, 0, 1, "HTTPS://127.0.0.1/", {}}}, "uploadFailed"},
      {"one byte past the end", path_.string(), "t", {{1, 1, 1000, good, {}}}, "uploadFailed"},
      {"offset and size wrap around", path_.string(), "t", {{1, 10, max - 5, good, {}}}, "uploadFailed"},
      {"cancelled transfer, no parts", path_.string(), "cancelled", {}, "uploadCancelled"},
      {"cancelled transfer with parts", path_.string(), "cancelled", {{1, 0, 1000, good, {}}}, "uploadCancelled"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = upload::send_file(app_, transfers_, c.id, c.path, c.parts, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
  // Nothing before the cancelled-transfer cases got as far as the network, and only those emitted events: a first
  // and a last each, and between them a tick's when a loaded machine takes longer than one to end the send.
  EXPECT_EQ(server_.requests().size(), 0u);
  const auto sent = events();
  EXPECT_GE(sent.size(), 4u);
  for (const auto& e : sent) EXPECT_EQ(e["transferId"], "cancelled") << e.dump();

  // The last byte exactly is fine; an empty list answers [] with a first and a last event of zeros.
  auto whole = send({{0, 0, 1000, good, {}}});
  ASSERT_TRUE(whole) << whole.error();
  transfers_.open("e");
  auto before = events().size();
  auto empty = send({}, true, "e");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto ev = events();
  ASSERT_EQ(ev.size(), before + 2);
  EXPECT_EQ(ev.back(), nlohmann::json({{"transferId", "e"}, {"sentBytes", 0}, {"totalBytes", 0}, {"retrying", false}}));
}

TEST_F(SendTest, HeaderInjectionIsRefusedBeforeTheNetworkAndNothingSecretIsLogged) {
  clip(5000);
  struct Case {
    const char* name;
    std::map<std::string, std::string> headers;
  };
  const Case cases[] = {
      {"CR LF in a value", {{"x-amz-meta-a", "1\r\nX-Injected: yes"}}},
      {"LF in a value", {{"x-amz-meta-a", "1\nX-Injected: yes"}}},
      {"NUL in a value", {{"x-amz-meta-a", std::string("a\0b", 3)}}},
      {"DEL in a value", {{"x-amz-meta-a", "a\x7f"}}},
      {"colon in a name", {{"x-a: b\r\nx-c", "d"}}},
      {"space in a name", {{"x a", "d"}}},
      {"empty name", {{"", "d"}}},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send({{1, 0, 100, server_.url("/h?X-Amz-Signature=SECRETSIG"), c.headers}}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "uploadFailed");
  }
  EXPECT_EQ(server_.requests().size(), 0u);

  // A tab and an empty value are fine; diagnostics of failed answers name no address, query or header value.
  script_.on("/h?X-Amz-Signature=SECRETSIG", {status(503)});
  auto r = send({{1, 0, 100, server_.url("/h?X-Amz-Signature=SECRETSIG"),
                  {{"x-amz-meta-t", "a\tb"}, {"x-amz-meta-e", ""}, {"x-amz-security-token", "SECRETTOKEN"}}}},
                false);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].header("x-amz-meta-t"), "a\tb");
  EXPECT_EQ(reqs[1].header("x-amz-meta-e"), "");
  EXPECT_THAT(err, HasSubstr("upload: storage answered 503 Service Unavailable\n"));
  EXPECT_THAT(err, HasSubstr("upload: a request header is not valid\n"));
  for (const char* secret : {"SECRETSIG", "SECRETTOKEN", "X-Injected", "127.0.0.1", "/h"}) {
    EXPECT_THAT(err, Not(HasSubstr(secret)));
  }
}

TEST_F(SendTest, ProgressEventsAndCounters) {
  clip(3 << 20);
  HttpReply slow = ok_with_etag("");
  slow.read_chunk = 64 * 1024;
  slow.read_pause = 5ms;
  // The failing attempt is read slowly and followed by a long pause, so that ticks fall both while its bytes count
  // and after they were taken back, however late a loaded machine runs them; the other part is done by then.
  HttpReply failing = status(503);
  failing.read_chunk = 64 * 1024;
  failing.read_pause = 20ms;
  auto timing = transfers_.send_settings().timing;
  timing.first_pause = 400ms;
  transfers_.set_send_settings({timing, server_.ca_pem()});
  script_.on("/a", {failing, slow});
  script_.on("/b", {slow});
  auto result = send({{1, 0, 1 << 20, server_.url("/a"), {}}, {2, 1 << 20, 2 << 20, server_.url("/b"), {}}});
  ASSERT_TRUE(result) << result.error();
  auto ev = events();
  ASSERT_GE(ev.size(), 5u);
  EXPECT_EQ(ev.front()["sentBytes"], 0);
  EXPECT_EQ(ev.front()["totalBytes"], 3 << 20);
  EXPECT_EQ(ev.back()["sentBytes"], 3 << 20);
  EXPECT_EQ(ev.back()["retrying"], false);
  bool saw_retrying = false, saw_partial = false, saw_drop = false;
  std::uint64_t last = 0;
  for (auto& e : ev) {
    EXPECT_EQ(e["transferId"], "t");
    EXPECT_EQ(e["totalBytes"], 3 << 20);
    std::uint64_t sent = e["sentBytes"];
    EXPECT_LE(sent, 3u << 20);
    saw_retrying |= e["retrying"].get<bool>();
    saw_partial |= sent > 0 && sent < (3u << 20);
    saw_drop |= sent < last;  // the failed attempt's bytes were taken back
    last = sent;
  }
  EXPECT_TRUE(saw_retrying);
  EXPECT_TRUE(saw_partial);
  EXPECT_TRUE(saw_drop);

  // A failed send leaves only finished parts counted; a non-reporting send touches neither counter nor events.
  script_.on("/c", {status(403)});
  auto expired = send({{1, 0, 1000, server_.url("/c"), {}}});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "uploadExpired");
  EXPECT_EQ(events().back()["sentBytes"], 0);
  auto count = events().size();
  transfers_.get("t")->sent = 17;
  transfers_.get("t")->total = 42;
  ASSERT_TRUE(send({{0, 0, 1000, server_.url("/d"), {}}}, false));
  EXPECT_EQ(events().size(), count);
  EXPECT_EQ(transfers_.get("t")->sent.load(), 17u);
  EXPECT_EQ(transfers_.get("t")->total.load(), 42u);
}

TEST(PartTarget, ReadsObjectsAndArraysAndRefusesMissingKeys) {
  auto obj = nlohmann::json::parse(R"({"partNumber":2,"offset":5,"size":6,"url":"https://x/","headers":{"a":"b"},"z":1})");
  auto r = upload::read_part_target(obj);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->part_number, 2u);
  EXPECT_EQ(r->headers.at("a"), "b");
  auto arr = upload::read_part_target(nlohmann::json::parse(R"([1,0,3,"https://x/",{}])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->size, 3u);
  auto missing = upload::read_part_target(nlohmann::json::parse(R"({"size":1,"partNumber":1})"));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), HasSubstr("offset"));
  EXPECT_FALSE(upload::read_part_target(nlohmann::json::parse(R"({"partNumber":1,"offset":0,"size":1,"url":"https://x/","headers":{"a":1}})")));
  EXPECT_FALSE(upload::read_part_target(nlohmann::json::parse(R"({"partNumber":-1,"offset":0,"size":1,"url":"u","headers":{}})")));
}

}  // namespace
