// Avatars: the profile page parse and address check, and fetches against a loopback TLS server.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "demo_movie/avatars.hpp"
#include "demo_movie/demo_movie.hpp"
#include "lib/dispatch.hpp"
#include "lib/run.hpp"
#include "support/net.hpp"
#include "support/temp_home.hpp"
#include "support/tls_server.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using demo_movie::avatars::on_avatar_domain;
using demo_movie::avatars::parse_avatar;

// The avatar domain for every parse and check; settings() passes the same domain to fetches.
constexpr std::string_view kDomain = "steamstatic.com";

// Builds a minimal profile page with the address inside the avatarFull CDATA section.
std::string profile(std::string_view address) {
  return "<?xml version=\"1.0\"?><profile><steamID64>1</steamID64><avatarFull><![CDATA[" + std::string(address) +
         "]]></avatarFull></profile>";
}

// parse_avatar takes the text between the avatarFull CDATA markers and trims the whitespace around
// it. It yields nothing when the closing marker is missing or only another element holds an
// address.
TEST(AvatarParse, MarkersAndTrimming) {
  EXPECT_EQ(parse_avatar(profile(" \n https://avatars.steamstatic.com/ab_full.jpg\t\r\n"), kDomain),
            "https://avatars.steamstatic.com/ab_full.jpg");
  EXPECT_EQ(parse_avatar("<avatarFull><![CDATA[https://avatars.steamstatic.com/a.jpg", kDomain), std::nullopt);
  EXPECT_EQ(parse_avatar("<avatarMedium><![CDATA[https://avatars.steamstatic.com/a.jpg]]></avatarMedium>", kDomain),
            std::nullopt);
  // The first element decides.
  EXPECT_EQ(parse_avatar(profile("https://evil.example/a.jpg") + profile("https://steamstatic.com/b.jpg"), kDomain),
            std::nullopt);
}

// An address passes only with a lowercase https scheme and a host equal to the domain, or a
// dot-separated subdomain of it, in any case. Its host ends at the first of "/?#". It fails with
// any port, "@", backslash, empty label, space, control character, quote or angle bracket.
TEST(AvatarParse, AddressCheck) {
  struct Case {
    std::string address;
    bool ok;
  };
  const Case cases[] = {
      {"https://steamstatic.com/a.jpg", true},
      {"https://avatars.steamstatic.com/a.jpg", true},
      {"https://AVATARS.SteamStatic.COM/a.jpg", true},
      {"https://avatars.steamstatic.com", true},
      {"https://avatars.steamstatic.com?x=1", true},
      {"http://avatars.steamstatic.com/a.jpg", false},
      {"HTTPS://avatars.steamstatic.com/a.jpg", false},
      {"https://evilsteamstatic.com/a.jpg", false},
      {"https://steamstatic.com.evil.example/a.jpg", false},
      // The host ends at the first of "/?#", not only at "/".
      {"https://evil.example?.steamstatic.com/a.jpg", false},
      {"https://evil.example#.steamstatic.com/a.jpg", false},
      {"https://evil.example\\.steamstatic.com/a.jpg", false},
      {"https://evil.example@avatars.steamstatic.com/a.jpg", false},
      {"https://avatars.steamstatic.com@evil.example/a.jpg", false},
      {"https://avatars.steamstatic.com:8443/a.jpg", false},
      {"https://avatars.steamstatic.com/a b.jpg", false},
      {"https://avatars.steamstatic.com/a\x01.jpg", false},
      {"https://avatars.steamstatic.com/\"onerror=\"x.jpg", false},
      {"https://avatars.steamstatic.com/'x.jpg", false},
      {"https://avatars.steamstatic.com/<script>.jpg", false},
      {"https://.steamstatic.com/a.jpg", false},
      {"https://a..steamstatic.com/a.jpg", false},
      {"https://avatars.steamst\xC3\xA4tic.com/a.jpg", false},
      {"https:///a.jpg", false},
      {"", false},
  };
  // parse_avatar must agree with on_avatar_domain on every address placed in a profile page.
  for (const auto& c : cases) {
    EXPECT_EQ(on_avatar_domain(c.address, kDomain), c.ok) << c.address;
    EXPECT_EQ(parse_avatar(profile(c.address), kDomain).has_value(), c.ok) << c.address;
  }
}

// An id passes only at exactly 17 digits; one digit short, one over, a letter, an empty string or
// a short number fails.
TEST(AvatarIds, SteamIdShape) {
  EXPECT_TRUE(demo_movie::avatars::looks_like_steam_id("76561198000000001"));
  for (const char* bad : {"7656119800000000", "765611980000000012", "7656119800000000a", "", "5"}) {
    EXPECT_FALSE(demo_movie::avatars::looks_like_steam_id(bad)) << bad;
  }
}

// A 17-digit id: 12 fixed digits plus 10000 + n, for small n.
std::string id(int n) { return "765611980000" + std::to_string(10000 + n); }

// Each test gets its own loopback TLS server. settings() points fetches at its port, trusts its
// certificate and uses the test domain.
class AvatarFetch : public ::testing::Test {
 protected:
  demo_movie::avatars::FetchSettings settings() const {
    demo_movie::avatars::FetchSettings s;
    s.community_host = "127.0.0.1:" + std::to_string(server_.port());
    s.avatar_domain = std::string(kDomain);
    s.ca_pem = server_.ca_pem();
    // Long enough for a busy machine, whose TLS handshakes alone may take a while.
    s.timeout = testing_support::scaled(2s);
    return s;
  }
  support::TlsServer server_;
};

// Only id 1 yields an avatar. Id 2 is a 404 with a good body, id 3 a redirect, ids 4 and 5 pages
// over 300 KiB, id 6 a foreign domain and id 7 a page with no avatar.
TEST_F(AvatarFetch, AnswersOnlyGoodProfiles) {
  server_.script([](const support::HttpRequest& r) {
    support::HttpReply reply;
    const auto target = r.target;
    auto is = [&](int n) { return target == "/profiles/" + id(n) + "/?xml=1"; };
    if (is(1)) reply.body = profile("https://avatars.steamstatic.com/one.jpg");
    else if (is(2)) reply.status = 404, reply.body = profile("https://avatars.steamstatic.com/two.jpg");
    else if (is(3)) reply.status = 302, reply.headers = {{"Location", "/profiles/" + id(1) + "/?xml=1"}};
    else if (is(4)) reply.body = profile("https://avatars.steamstatic.com/four.jpg") + std::string(300 * 1024, ' ');
    else if (is(5)) {
      // No declared length: the page streams past the limit.
      std::string big = profile("https://avatars.steamstatic.com/five.jpg") + std::string(300 * 1024, ' ');
      char size[32];
      // The chunk size line is in hexadecimal.
      std::snprintf(size, sizeof size, "%zx\r\n", big.size());
      reply.headers = {{"Transfer-Encoding", "chunked"}};
      // One chunk holding the whole page, then the zero-size chunk that ends the body.
      reply.body = size + big + "\r\n0\r\n\r\n";
    } else if (is(6)) reply.body = profile("https://evil.example/six.jpg");
    else if (is(7)) reply.body = "<profile></profile>";
    else reply.status = 500;
    return reply;
  });
  std::vector<std::string> ids;
  for (int n = 1; n <= 7; ++n) ids.push_back(id(n));
  ids.push_back("12");  // a bot: never asked
  auto found = demo_movie::avatars::fetch(ids, settings());
  EXPECT_EQ(found, (std::map<std::string, std::string>{{id(1), "https://avatars.steamstatic.com/one.jpg"}}));
  // Waits until the server has logged all seven requests before counting them.
  ASSERT_TRUE(server_.wait_for_requests(7, 10s));
  std::set<std::string> targets;
  for (const auto& r : server_.requests()) targets.insert(r.target);
  EXPECT_EQ(server_.requests().size(), 7u);  // the redirect was not followed
  EXPECT_EQ(targets.size(), 7u);
}

// A profile page that redirects to plain http is not followed there, though a live server waits with a good page.
TEST_F(AvatarFetch, NeverReachesPlainHttp) {
  // A plain-http listener serving a good page and counting each contact.
  testing_support::PlainHttpListener plain(profile("https://avatars.steamstatic.com/plain.jpg"));
  server_.script([&](const support::HttpRequest&) {
    support::HttpReply reply;
    reply.status = 302;
    // The redirect target is the plain listener's own address.
    reply.headers = {{"Location", plain.url("/profiles/" + id(1) + "/?xml=1")}};
    return reply;
  });
  EXPECT_TRUE(demo_movie::avatars::fetch({id(1)}, settings()).empty());
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(plain.contacted(), 0);
}

// The server answers 5 s late, while fetch gets 300 ms. It must return empty well before 4 s,
// scaled.
TEST_F(AvatarFetch, TimesOutQuietly) {
  server_.script([](const support::HttpRequest&) {
    support::HttpReply reply;
    reply.answer_delay = 5s;
    reply.body = profile("https://avatars.steamstatic.com/late.jpg");
    return reply;
  });
  auto s = settings();
  s.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(demo_movie::avatars::fetch({id(1)}, s).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::scaled(4s));
}

// Forty ids, twenty of them repeated, must make twenty requests, with between 2 and 16 in flight
// at once.
TEST_F(AvatarFetch, AsksEachIdOnceAndAtMostSixteenAtATime) {
  server_.script([](const support::HttpRequest& r) {
    support::HttpReply reply;
    reply.answer_delay = 100ms;
    // "/profiles" is 9 characters, so substr(9, 18) is "/" plus the 17-digit id, giving an address
    // such as avatars.steamstatic.com/<id>.jpg.
    reply.body = profile("https://avatars.steamstatic.com" + r.target.substr(9, 18) + ".jpg");
    return reply;
  });
  std::vector<std::string> ids;
  for (int n = 0; n < 20; ++n) ids.push_back(id(n));
  for (int n = 0; n < 20; ++n) ids.push_back(id(n));
  auto found = demo_movie::avatars::fetch(ids, settings());
  EXPECT_EQ(found.size(), 20u);
  EXPECT_EQ(found[id(3)], "https://avatars.steamstatic.com/" + id(3) + ".jpg");
  EXPECT_EQ(server_.requests().size(), 20u);
  EXPECT_LE(server_.max_in_flight(), 16u);
  EXPECT_GE(server_.max_in_flight(), 2u);  // they do run side by side
}

// A match's ten players are asked together, so a host that never answers costs one time-out, not two.
TEST_F(AvatarFetch, AMatchsTenPlayersAreAskedTogether) {
  server_.script([](const support::HttpRequest&) {
    support::HttpReply reply;
    reply.answer_delay = testing_support::scaled(1000ms);
    reply.body = profile("https://avatars.steamstatic.com/x.jpg");
    return reply;
  });
  std::vector<std::string> ids;
  for (int n = 0; n < 10; ++n) ids.push_back(id(n));
  auto s = settings();
  // The timeout is long enough for every one-second answer, so all ten must come back.
  s.timeout = testing_support::scaled(20s);
  EXPECT_EQ(demo_movie::avatars::fetch(ids, s).size(), 10u);
  // All ten requests were open at the same moment.
  EXPECT_EQ(server_.max_in_flight(), 10u);
}

// The first call asks ids 1 and 2 once each, drops the duplicate and the non-id, and returns only
// id 1. A repeat for id 1 comes from the cache, while id 2 is asked again.
TEST_F(AvatarFetch, CommandCachesSuccessesOnly) {
  server_.script([](const support::HttpRequest& r) {
    support::HttpReply reply;
    if (r.target.find(id(1)) != std::string::npos) reply.body = profile("https://steamstatic.com/1.jpg");
    else reply.status = 404;
    return reply;
  });
  demo_movie::DemoMovie state;
  state.settings.avatars = settings();
  auto first = demo_movie::demo_movie_avatars(state, {id(1), id(2), id(1), "bot"});
  EXPECT_EQ(first, nlohmann::ordered_json({{id(1), "https://steamstatic.com/1.jpg"}}));
  EXPECT_EQ(server_.requests().size(), 2u);
  auto second = demo_movie::demo_movie_avatars(state, {id(1)});
  EXPECT_EQ(second, first);
  EXPECT_EQ(server_.requests().size(), 2u);  // from the cache
  demo_movie::demo_movie_avatars(state, {id(1), id(2)});
  EXPECT_EQ(server_.requests().size(), 3u);  // a failed lookup is asked again
}

// The community host and the avatar domain come from the configuration into the command.
TEST_F(AvatarFetch, CommandUsesTheConfiguredHosts) {
  server_.script([](const support::HttpRequest&) {
    support::HttpReply reply;
    reply.body = profile("https://cdn.avatars.example/x.jpg");
    return reply;
  });
  testing_support::TempHome home;
  // The app runs over a temporary home. register_state feeds the configured hosts into the
  // DemoMovie state.
  shell::App app(home.folders());
  lib::DemoMovieConfig config;
  config.community_host = "127.0.0.1:" + std::to_string(server_.port());
  config.avatar_domain = "avatars.example";
  lib::register_state(app, config);
  // The certificate is set after registration, so the fetch trusts the loopback server.
  app.state<demo_movie::DemoMovie>().settings.avatars.ca_pem = server_.ca_pem();

  // The command answers through resolve; the promise hands that reply to the test, which waits up
  // to 20 s.
  std::promise<run::Reply> answered;
  run::Invocation call;
  call.cmd = "demo_movie_avatars";
  call.args = {{"steamIds", {id(1)}}};
  call.resolve = [&](run::Reply r) { answered.set_value(std::move(r)); };
  ASSERT_TRUE(run::invoke_handler(app, call));
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  auto reply = future.get();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(std::get<nlohmann::ordered_json>(*reply), nlohmann::ordered_json({{id(1), "https://cdn.avatars.example/x.jpg"}}));
  ASSERT_EQ(server_.requests().size(), 1u);
  // The one request asks the profile page of the given id, with ?xml=1.
  EXPECT_EQ(server_.requests()[0].target, "/profiles/" + id(1) + "/?xml=1");
}

}  // namespace
