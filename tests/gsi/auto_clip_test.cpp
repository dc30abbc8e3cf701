// The auto-clip rule and the history limits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gsi/gsi.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using gsi::AutoClipRequest;

// Every time inside Sim is a number of seconds after this monotonic origin, and saves are reported
// back in the same seconds.
const gsi::Mono T0{std::chrono::hours(100)};
const gsi::Wall W0 = gsi::from_epoch_ms(1'700'000'000'000);

// Each request spans the same 3 s of wall time from W0, so in the table only the title tells one
// save from another.
AutoClipRequest request(std::string title) { return {std::move(title), W0, W0 + 3s}; }

// Kills offered with Counter-Strike 2 limits; answers when (seconds after T0) a valid timer would save.
struct Sim {
  gsi::AutoClip clip;
  // A timer the rule asked for: when it falls due, and the sequence number that fire_if_current
  // checks.
  struct Armed {
    gsi::Mono due;
    std::uint64_t seq;
  };
  std::vector<Armed> armed;
  // Every save with its time in seconds after T0, whether a timer fired it or a new key took it
  // out.
  std::vector<std::pair<double, AutoClipRequest>> saves;

  // Runs the clock to at_s first, so timers due before the kill fire before the kill is seen. A
  // new key hands back the pending clip, recorded at at_s; then on_kill runs with 3 as the minimum
  // count and with 45 s and 160 s as the limits the table exercises. Returns whether a timer was
  // armed.
  bool kill(double at_s, const std::string& key, std::uint32_t count, std::string title = "t") {
    run_until(at_s);
    // The double is cast to gsi::Delay, so 30.0 becomes T0 + 30 s.
    auto now = T0 + std::chrono::duration_cast<gsi::Delay>(std::chrono::duration<double>(at_s));
    if (auto taken = clip.take_for_new_key(key)) saves.emplace_back(at_s, *taken);
    auto t = clip.on_kill(key, count, 3, now, 45s, 160s, request(std::move(title)));
    if (t) armed.push_back({now + t->delay, t->seq});
    return t.has_value();
  }
  void run_until(double s) {
    auto until = T0 + std::chrono::duration_cast<gsi::Delay>(std::chrono::duration<double>(s));
    // Sorting by due time records saves in the order they would happen.
    std::sort(armed.begin(), armed.end(), [](auto& a, auto& b) { return a.due < b.due; });
    std::vector<Armed> left;
    for (auto& a : armed) {
      // A timer due exactly at the target time still fires.
      if (a.due > until) {
        left.push_back(a);
        continue;
      }
      // Only the newest sequence gives a request; outdated timers give nothing and drop out along
      // with the fired ones. The save is logged at the timer's due time, not at the target time.
      if (auto r = clip.fire_if_current(a.seq))
        saves.emplace_back(std::chrono::duration<double>(a.due - T0).count(), *r);
    }
    armed = left;
  }
};

TEST(AutoClip, ScheduleAsATable) {
  struct Kill {
    double at;
    const char* key;
    std::uint32_t count;
  };
  struct Case {
    const char* name;
    std::vector<Kill> kills;
    std::vector<std::pair<double, std::string>> saves;  // when, and the key's title
  };
  // Worked rows: a third kill at 0 saves at 45, and a fourth at 30 moves the save to 30 + 45 = 75.
  // In the long streak, 150 + 45 = 195 lies past 160 s after the first kill at 0, so the save
  // lands at 160.
  const std::vector<Case> cases = {
      {"below the minimum", {{0, "m#1", 2}}, {}},
      {"threshold: third kill saves one wait later", {{0, "m#1", 3}}, {{45, "m#1"}}},
      {"fourth kill moves the save", {{0, "m#1", 3}, {30, "m#1", 4}}, {{75, "m#1"}}},
      {"window bounds a long streak", {{0, "m#1", 3}, {40, "m#1", 4}, {80, "m#1", 5}, {120, "m#1", 6}, {150, "m#1", 7}},
       {{160, "m#1"}}},
      {"two kills at once start two timers, one saves", {{0, "m#1", 3}, {0, "m#1", 4}}, {{45, "m#1"}}},
      {"new key saves the pending clip at once", {{0, "m#1", 3}, {10, "m#2", 1}}, {{10, "m#1"}}},
      {"new key collects anew", {{0, "m#1", 3}, {10, "m#2", 3}}, {{10, "m#1"}, {55, "m#2"}}},
      {"same key, same kills: not twice", {{0, "m#1", 3}, {50, "m#1", 3}}, {{45, "m#1"}}},
      {"same key, more kills: again, new window", {{0, "m#1", 3}, {50, "m#1", 4}}, {{45, "m#1"}, {95, "m#1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    // The key doubles as the title, so each save names the key that earned it.
    for (const auto& k : c.kills) sim.kill(k.at, k.key, k.count, k.key);
    // A thousand seconds lies past every wait and window, so every armed timer gets its turn.
    sim.run_until(1000);
    ASSERT_EQ(sim.saves.size(), c.saves.size());
    for (std::size_t i = 0; i < c.saves.size(); ++i) {
      EXPECT_NEAR(sim.saves[i].first, c.saves[i].first, 0.001);
      EXPECT_EQ(sim.saves[i].second.title, c.saves[i].second);
    }
  }
}

TEST(AutoClip, SecondOfTwoTimersSavesTheNewestRequest) {
  gsi::AutoClip clip;
  auto a = clip.on_kill("k", 3, 3, T0, 45s, 160s, request("3K"));
  auto b = clip.on_kill("k", 4, 3, T0, 45s, 160s, request("4K"));
  ASSERT_TRUE(a && b);
  // Both timers were armed at T0, but the second made the first outdated.
  EXPECT_FALSE(clip.fire_if_current(a->seq));
  auto r = clip.fire_if_current(b->seq);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->title, "4K");
  EXPECT_FALSE(clip.fire_if_current(b->seq));  // nothing pending any more
  // After the save the rule remembers which key saved and with how many kills, and no key is
  // pending.
  EXPECT_EQ(clip.fired_key, "k");
  EXPECT_EQ(clip.fired_kills, 4u);
  EXPECT_TRUE(clip.key.empty());
}

TEST(AutoClip, Hastening) {
  struct Case {
    gsi::Delay end_from_now;
    gsi::Delay delay;
  };
  // The cases fit the time left to the request's end plus 500 ms, never under 2500 ms: 10 s gives
  // 10.5 s and 3 s gives 3.5 s, while 1 s and an end 5 s past both give 2.5 s.
  for (auto c : {Case{10s, 10500ms}, Case{-5s, 2500ms}, Case{1s, 2500ms}, Case{3s, 3500ms}}) {
    gsi::AutoClip clip;
    EXPECT_FALSE(clip.hasten(W0));  // nothing pending
    // Wall time has its own duration type, hence the cast.
    AutoClipRequest r{"t", W0 - 20s, W0 + std::chrono::duration_cast<gsi::Wall::duration>(c.end_from_now)};
    auto first = clip.on_kill("k", 3, 3, T0, 45s, 160s, r);
    auto h = clip.hasten(W0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->delay, c.delay);
    // hasten arms a new sequence, so the kill's timer no longer saves.
    EXPECT_FALSE(clip.fire_if_current(first->seq));  // the earlier timer is outdated
    EXPECT_TRUE(clip.fire_if_current(h->seq));
  }
}

TEST(History, Trim) {
  const std::uint64_t now = 20'000'000;
  gsi::History h;
  // There are 20001 events, all within the last 1000 ms, so only the count limit of 20000 can
  // remove one.
  for (std::uint64_t i = 0; i < 20001; ++i) h.push_back({.kind = "kill", .time = now - 1000 + i % 7});
  h.front().time = now - 999;
  gsi::trim_events(h, now);
  EXPECT_EQ(h.size(), 20000u);

  gsi::History old;
  old.push_back({.kind = "kill", .time = now - 10'800'001});
  // 10'800'000 ms is three hours: the event one millisecond older goes, and the one exactly three
  // hours old stays.
  old.push_back({.kind = "kill", .time = now - 10'800'000});
  old.push_back({.kind = "kill", .time = now - 5});
  old.push_back({.kind = "kill", .time = 1});  // behind a newer one: stays until it reaches the front
  gsi::trim_events(old, now);
  ASSERT_EQ(old.size(), 3u);
  EXPECT_EQ(old.front().time, now - 10'800'000);

  gsi::History early;  // a clock close to the epoch never underflows
  early.push_back({.kind = "kill", .time = 0});
  // Here now is 5, far less than three hours, and the event at time 0 is kept.
  gsi::trim_events(early, 5);
  EXPECT_EQ(early.size(), 1u);
}

TEST(TimerSlot, OnlyTheNewestArmedTimerRuns) {
  auto slot = std::make_shared<gsi::TimerSlot>("test");
  std::atomic<int> ran_a{0}, ran_b{0};
  // The second arm replaces the first, so the 10 s callback must not have run once the 50 ms one
  // has.
  slot->arm(10s, [&] { ++ran_a; });
  slot->arm(50ms, [&] { ++ran_b; });
  EXPECT_TRUE(testing_support::eventually([&] { return ran_b == 1; }));
  EXPECT_EQ(ran_a, 0);
  // Arming again after a callback has run still works.
  slot->arm(20ms, [&] { ++ran_a; });
  EXPECT_TRUE(testing_support::eventually([&] { return ran_a == 1; }));
}

}  // namespace
