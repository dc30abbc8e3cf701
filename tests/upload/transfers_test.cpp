// The transfer registry and cancellation tokens.
#include <gtest/gtest.h>

#include <thread>

#include "support/temp_home.hpp"
#include "upload/upload.hpp"

namespace {

TEST(Transfers, OpenCancelCloseLifecycle) {
  upload::Transfers t;
  EXPECT_EQ(t.list(), nlohmann::ordered_json::array());
  // An empty id is an ordinary key and shows up in list() later.
  t.open("");
  t.open("a");
  t.get("a")->sent = 5;
  t.cancel("a");
  t.open("a");  // neither resets nor revives
  EXPECT_EQ(t.get("a")->sent.load(), 5u);
  EXPECT_TRUE(t.get("a")->cancel.cancelled());
  EXPECT_FALSE(t.get("")->cancel.cancelled());

  // The shared record outlives its removal from the registry, so a sender that still holds it can
  // watch its token.
  auto held = t.get("a");
  t.close("a");
  EXPECT_EQ(t.get("a"), nullptr);
  EXPECT_TRUE(held->cancel.cancelled());  // a send still holding it sees the close
  t.open("a");  // a fresh record
  EXPECT_FALSE(t.get("a")->cancel.cancelled());
  EXPECT_EQ(t.get("a")->sent.load(), 0u);

  // Unknown ids are ignored rather than reported.
  t.cancel("unknown");
  t.close("unknown");
  // The two records are "" and the fresh "a". The first entry shows a never-touched record
  // serialized in a fixed key order with zeroed counters.
  EXPECT_EQ(t.list().size(), 2u);
  EXPECT_EQ(t.list()[0].dump(), R"({"transferId":"","sentBytes":0,"totalBytes":0,"retrying":false})");
}

TEST(Transfers, BusyUntilEveryTransferIsClosedAndStopAllCancelsWithoutRemoving) {
  testing_support::TempHome home;
  shell::App app(home.folders());
  auto transfers = std::make_shared<upload::Transfers>();
  // Registering the registry with the app is what lets is_busy and stop_all find its transfers.
  app.manage(transfers);
  std::vector<nlohmann::json> cleanup;
  app.set_event_sink([&](std::string_view name, const nlohmann::json& p) {
    if (name == "upload://cleanup") cleanup.push_back(p);
  });
  EXPECT_FALSE(upload::is_busy(app));
  transfers->open("a");
  transfers->open("b");
  EXPECT_TRUE(upload::is_busy(app));
  upload::stop_all(app, false);
  EXPECT_TRUE(transfers->get("a")->cancel.cancelled());
  EXPECT_TRUE(transfers->get("b")->cancel.cancelled());
  EXPECT_TRUE(upload::is_busy(app));
  ASSERT_EQ(cleanup.size(), 1u);
  EXPECT_EQ(cleanup[0], nlohmann::json({{"quit", false}}));
  transfers->close("a");
  transfers->close("b");
  EXPECT_FALSE(upload::is_busy(app));
}

// Cancellation flows from parent to descendants, never upward, and each subscription fires at most
// once.
TEST(CancelToken, ChildrenFollowParentsAndCallbacksRunOnce) {
  upload::CancelToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  int calls = 0;
  auto sub = grandchild.on_cancel([&] { ++calls; });
  child.cancel();
  EXPECT_FALSE(parent.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_EQ(calls, 1);
  // The grandchild is already cancelled, so cancelling the root does not call its callback again.
  parent.cancel();
  EXPECT_EQ(calls, 1);
  // A child of a cancelled token starts cancelled; a late subscriber is called at once.
  auto late = parent.child();
  EXPECT_TRUE(late.cancelled());
  int late_calls = 0;
  auto s2 = late.on_cancel([&] { ++late_calls; });
  EXPECT_EQ(late_calls, 1);
  // A dropped subscription is not called.
  upload::CancelToken other;
  int dropped = 0;
  {
    auto s3 = other.on_cancel([&] { ++dropped; });
  }
  other.cancel();
  EXPECT_EQ(dropped, 0);
}

TEST(CancelToken, CancelFromManyThreadsWhileChildrenComeAndGo) {
  // The race is repeated 50 times to make interleavings of child creation, subscription drops and
  // cancel likely.
  for (int round = 0; round < 50; ++round) {
    upload::CancelToken root;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 50; ++j) {
          // Each short-lived child and subscription is created and dropped while root.cancel may
          // be running on another thread.
          auto c = root.child();
          auto s = c.on_cancel([&] { ++woken; });
        }
        // This last child stays alive until it is seen cancelled, so each of the four threads
        // guarantees one callback. Earlier subscriptions may or may not fire, hence the lower
        // bound of 4.
        auto c = root.child();
        auto s = c.on_cancel([&] { ++woken; });
        while (!c.cancelled()) std::this_thread::yield();
      });
    }
    root.cancel();
    for (auto& t : threads) t.join();
    EXPECT_GE(woken.load(), 4);
  }
}

}  // namespace
