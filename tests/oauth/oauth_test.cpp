// The sign-in listener over real loopback sockets, with short injected time-outs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "oauth/oauth.hpp"
#include "support/lasting_app.hpp"
#include "support/net.hpp"
#include "support/wait.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Each row pairs an input with its expected output: <, >, & and the double quote become entities,
// a single quote stays, an entity already in the text has its ampersand escaped again, and an
// empty string stays empty.
TEST(OauthEscape, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"a<b>c", "a&lt;b&gt;c"},
      {"Tom & \"Jerry\"", "Tom &amp; &quot;Jerry&quot;"},
      {"&lt;", "&amp;lt;"},  // an entity in the text is shown as text
      {"it's", "it's"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(oauth::escape(in), out) << in;
}

TEST(OauthRequest, WhichRequestsAreCallbacks) {
  // Only a request line that starts exactly with "GET /callback?" is a callback: the method's
  // case, the path's case and the single space all count. The query is the text after the question
  // mark up to the next space, CR or LF, passed on undecoded; it may be empty, and it may run to
  // the end when there is no version and no line end.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n", "code=abc&state=xyz"},
      {"GET /callback? HTTP/1.1\r\n\r\n", ""},
      {"GET /callback?a%20b+c HTTP/1.1\n\n", "a%20b+c"},   // passed on as received
      {"GET /callback?x=1", "x=1"},                         // no version, no line end
      {"GET /callback?x=1\r", "x=1"},
      {"GET /callback HTTP/1.1\r\n\r\n", std::nullopt},    // no question mark
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", std::nullopt},
      {"POST /callback?code=1 HTTP/1.1\r\n\r\n", std::nullopt},
      {"get /callback?code=1 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET /Callback?code=1 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET  /callback?code=1 HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [req, query] : cases) EXPECT_EQ(oauth::callback_query(req), query) << req;

  // A parameter named exactly error counts, at the start of the query or after an ampersand, even
  // with an empty value; "xerror" and an "error=" inside another parameter's value do not, and an
  // empty query is no failure.
  EXPECT_TRUE(oauth::is_failure("state=xyz&error=access_denied"));
  EXPECT_TRUE(oauth::is_failure("error="));
  EXPECT_FALSE(oauth::is_failure("xerror=1&code=2"));
  EXPECT_FALSE(oauth::is_failure("state=error=1"));
  EXPECT_FALSE(oauth::is_failure(""));
}

TEST(OauthPage, RecordFormsAndHtml) {
  // A page is read from an object with string title, success and failure (other keys ignored) or
  // from a three-element array in that order; a missing key or a non-string value gives nothing.
  auto obj = oauth::read_page(json{{"title", "T"}, {"success", "S"}, {"failure", "F"}, {"x", 1}});
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->failure, "F");
  auto arr = oauth::read_page(json::array({"T", "S", "F"}));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->success, "S");
  EXPECT_FALSE(oauth::read_page(json{{"title", "T"}, {"success", "S"}}));
  EXPECT_FALSE(oauth::read_page(json{{"title", 1}, {"success", "S"}, {"failure", "F"}}));

  // Both the title and the message are escaped; the single quote in the message is left as it is.
  EXPECT_EQ(oauth::page_html("A<b>", "it's \"done\" & over"),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>A&lt;b&gt;</title><style>body{font-family:"
            "system-ui,sans-serif;background:#0b0b0c;color:#f4f4f5;display:grid;place-items:center;height:100vh;"
            "margin:0}main{max-width:28rem;text-align:center;padding:1rem}</style></head><body><main><h1>A&lt;b&gt;"
            "</h1><p>it's &quot;done&quot; &amp; over</p></main></body></html>");
}

using testing_support::connect_to;
using testing_support::read_all;
using testing_support::request;

// The title holds & and <, so every success or failure reply checked below also checks that the
// title is escaped.
const oauth::Page kPage{"Velmorak & <you>", "Signed in. You can close this tab.", "Sign-in failed."};

// The complete reply the listener must send for a handled callback, compared byte for byte;
// Content-Length is the byte size of the generated page.
std::string ok_reply(const std::string& message) {
  std::string body = oauth::page_html(kPage.title, message);
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body;
}
// Every request that is not a callback gets exactly this reply, with an empty body, and the
// listener keeps running.
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

using testing_support::lasting_app;

// An application whose events are collected.
struct ListenApp {
  // Declared before app: members are initialised in declaration order, so the temporary home
  // exists when lasting_app is given its folders.
  testing_support::TempHome home;
  shell::App& app = lasting_app(home.folders());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> events;
  ListenApp() {
    // The sink can be called from the listener's own thread, so each event is appended under the
    // mutex, and notify_all wakes a waiting wait_event.
    app.set_event_sink([this](std::string_view name, const json& payload) {
      std::lock_guard lock(mu);
      events.push_back({{"event", name}, {"payload", payload}});
      cv.notify_all();
    });
  }
  // Returns the first event collected, not the newest, and leaves it in the list; gives nothing if
  // no event arrives within the limit, scaled by testing_support::scaled.
  std::optional<json> wait_event(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, testing_support::scaled(limit), [&] { return !events.empty(); })) return std::nullopt;
    return events.front();
  }
  std::size_t event_count() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

oauth::Timings fast() {
  // Short limits so the deadline tests finish in about a second. The 300 ms read time-out and the
  // 1 s connection deadline are the values behind the 250 ms and 900 ms lower bounds in the
  // dropped-client test; a 20 s lifetime keeps the listener open through each test.
  oauth::Timings t;
  t.lifetime = 20s;
  t.poll = 5ms;
  t.read_timeout = 300ms;
  t.connection_deadline = 1s;
  return t;
}

// Connection refused once the listener has closed (it closes right after its callback, or at its deadline).
bool closes_within(std::uint16_t port, std::chrono::milliseconds limit) {
  // Polls every 20 ms; a negative result from connect_to means the connection was refused. Any
  // connection that is accepted is closed at once and tried again.
  auto end = std::chrono::steady_clock::now() + testing_support::scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    int fd = connect_to(port);
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(OauthListener, NonCallbacksGet404ThenTheCallbackEndsIt) {
  ListenApp t;
  auto& w = t.app.main_window();
  // The window starts minimised so that, after the callback, the test can see the listener bring
  // it back.
  w.minimize();
  auto port = oauth::oauth_listen(t.app, kPage, fast());
  ASSERT_TRUE(port) << port.error();
  for (const char* other : {"GET /favicon.ico HTTP/1.1\r\n\r\n", "POST /callback?code=1 HTTP/1.1\r\n\r\n",
                            "get /callback?code=1 HTTP/1.1\r\n\r\n", "GET /callback HTTP/1.1\r\n\r\n"}) {
    EXPECT_EQ(request(*port, other), kNotFound) << other;
  }
  // A client that connects and closes at once is answered (to a closed connection) and changes nothing.
  ::close(connect_to(*port));
  // Neither the four 404 requests nor the empty connection produced an event.
  EXPECT_EQ(t.event_count(), 0u);

  EXPECT_EQ(request(*port, "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
            ok_reply(kPage.success));
  auto ev = t.wait_event();
  ASSERT_TRUE(ev);
  // The serialised texts are compared, so port must be a number equal to the listening port and
  // query must be the text after the question mark.
  EXPECT_EQ(ev->dump(), json({{"event", "oauth://redirect"}, {"payload", {{"port", *port}, {"query", "code=abc&state=xyz"}}}}).dump());
  EXPECT_TRUE(closes_within(*port, 2s));  // a second request to the port is refused
  EXPECT_FALSE(w.minimized());            // the window was brought forward before that
  // Still exactly one event: the connections that closes_within opens after the callback are
  // refused and report nothing.
  EXPECT_EQ(t.event_count(), 1u);
}

TEST(OauthListener, ErrorParameterShowsTheFailureTextAndStillReports) {
  struct Case {
    std::string target;
    std::string message;
  };
  const Case cases[] = {
      {"/callback?state=xyz&error=access_denied", kPage.failure},
      {"/callback?xerror=1", kPage.success},
      {"/callback?", kPage.success},
      {"/callback?q=%26%3C+%ff", kPage.success},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh application and listener, because a listener closes after answering
    // its first callback.
    ListenApp t;
    auto port = oauth::oauth_listen(t.app, kPage, fast());
    ASSERT_TRUE(port);
    EXPECT_EQ(request(*port, "GET " + c.target + " HTTP/1.1\r\n\r\n"), ok_reply(c.message)) << c.target;
    auto ev = t.wait_event();
    ASSERT_TRUE(ev);
    // substr(10) drops "/callback?" (10 characters); even the percent-escapes and the plus sign
    // come back exactly as sent.
    EXPECT_EQ((*ev)["payload"]["query"], c.target.substr(10));
  }
}

TEST(OauthListener, SilentAndTricklingClientsAreDroppedAndTheNextIsServed) {
  ListenApp t;
  auto port = oauth::oauth_listen(t.app, kPage, fast());
  ASSERT_TRUE(port);
  // Sends nothing: dropped without a reply after the read time-out.
  int silent = connect_to(*port);
  // read_all returns empty because the listener closes without a reply. The 250 ms lower bound
  // leaves slack below the 300 ms read time-out.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(silent), "");
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, testing_support::scaled(3s));
  ::close(silent);

  // One byte every 200 ms never exceeds the read time-out, but the connection's own deadline ends it.
  int slow = connect_to(*port);
  // Each gap of 200 ms stays under the 300 ms read time-out, so only the 1 s connection deadline
  // can end this connection. The thread stops once send fails after the listener closes;
  // MSG_NOSIGNAL turns the closed peer into an error instead of SIGPIPE.
  std::thread trickle([slow] {
    for (int i = 0; i < 15; ++i) {
      if (::send(slow, "G", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(200ms);
    }
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(slow), "");
  waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, testing_support::scaled(2500ms));
  trickle.join();
  ::close(slow);

  // After both clients were dropped, the listener still serves a real callback; the trickled "G"
  // bytes never formed "GET /callback?".
  EXPECT_EQ(request(*port, "GET /callback?code=1 HTTP/1.1\r\n\r\n"), ok_reply(kPage.success));
  EXPECT_TRUE(t.wait_event());
}

TEST(OauthListener, OversizedRequestsAreReadOnlyUpToTheLimit) {
  ListenApp t;
  auto port = oauth::oauth_listen(t.app, kPage, fast());
  ASSERT_TRUE(port);
  // A long request line without an end: reading stops past 8192 bytes and the request is judged on that.
  std::string target = "/callback?" + std::string(20000, 'a');
  // The request is judged only on its first bytes, so the 20000-character target still reads as a
  // callback and gets the 200 reply.
  EXPECT_EQ(request(*port, "GET " + target + " HTTP/1.1\r\n\r\n").substr(0, 15), "HTTP/1.1 200 OK");
  auto ev = t.wait_event();
  ASSERT_TRUE(ev);
  auto q = (*ev)["payload"]["query"].get<std::string>();
  // The query is everything read after "GET /callback?" (14 bytes). Reading stops past 8192 bytes,
  // and the upper bound lets it end up to 1023 bytes beyond that.
  EXPECT_GE(q.size(), 8192u - 14);
  EXPECT_LE(q.size(), 9215u - 14);
}

TEST(OauthListener, EndsSilentlyAtItsDeadline) {
  ListenApp t;
  auto timings = fast();
  // No request is sent: after 300 ms the listener closes on its own, the helper reports
  // "<refused>" for a later request, and no event is ever sent.
  timings.lifetime = 300ms;
  auto port = oauth::oauth_listen(t.app, kPage, timings);
  ASSERT_TRUE(port);
  EXPECT_TRUE(closes_within(*port, 3s));
  EXPECT_EQ(request(*port, "GET /callback?code=1 HTTP/1.1\r\n\r\n"), "<refused>");
  EXPECT_EQ(t.event_count(), 0u);
}

TEST(OauthListener, TwoListenersAreIndependent) {
  ListenApp t;
  // Each call opens its own listener on its own port; answering one closes only that one, and
  // events are recorded in the order the callbacks were served.
  auto a = oauth::oauth_listen(t.app, kPage, fast());
  auto b = oauth::oauth_listen(t.app, kPage, fast());
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(request(*b, "GET /callback?which=b HTTP/1.1\r\n\r\n"), ok_reply(kPage.success));
  EXPECT_TRUE(closes_within(*b, 2s));
  EXPECT_EQ(request(*a, "GET /callback?which=a HTTP/1.1\r\n\r\n"), ok_reply(kPage.success));
  EXPECT_TRUE(closes_within(*a, 2s));
  ASSERT_EQ(t.event_count(), 2u);
  EXPECT_EQ(t.events[0]["payload"], json({{"port", *b}, {"query", "which=b"}}));
  EXPECT_EQ(t.events[1]["payload"], json({{"port", *a}, {"query", "which=a"}}));
}

}  // namespace
