// The task runtime: a task never waits behind another when a thread could take it, and a task no thread can take is
// refused at once.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "shell/runtime.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;

// Two tasks queued back to back on a pool with one idle thread: the second must not wait for the first, which here
// only ends once the second has run.
TEST(Runtime, ABlockingTaskNeverHoldsUpTheNextOne) {
  for (int round = 0; round < 20; ++round) {
    // Declared before the runtime, whose end waits for its tasks, so they never outlive what they touch.
    std::promise<void> warm;
    std::promise<void> second_ran;
    auto second = second_ran.get_future().share();
    std::atomic<bool> first_done{false};
    shell::Runtime runtime;
    ASSERT_TRUE(runtime.spawn([&] { warm.set_value(); }));
    warm.get_future().wait();
    // Let the warm thread go back to waiting, so it counts as idle.
    std::this_thread::sleep_for(5ms);

    ASSERT_TRUE(runtime.spawn([&, second] {
      second.wait_for(testing_support::scaled(10s));
      first_done = true;
    }));
    ASSERT_TRUE(runtime.spawn([&] { second_ran.set_value(); }));
    ASSERT_EQ(second.wait_for(testing_support::scaled(5s)), std::future_status::ready) << "round " << round;
    ASSERT_TRUE(testing_support::eventually([&] { return first_done.load(); }));
  }
}

TEST(Runtime, ATaskNoThreadCanTakeIsRefusedAtOnce) {
  std::atomic<bool> refuse{true};
  shell::Runtime runtime(4, [&](std::function<void()> entry) -> base::Status {
    if (refuse) return base::fail("Resource temporarily unavailable");
    return shell::Runtime::start_thread(std::move(entry));
  });
  std::atomic<int> ran{0};
  testing::internal::CaptureStderr();
  auto refused = runtime.spawn([&] { ++ran; });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Resource temporarily unavailable");
  EXPECT_EQ(err, "shell: could not start a task thread: Resource temporarily unavailable\n");

  // The refused task is gone: the next thread that starts runs only the tasks given to it.
  refuse = false;
  ASSERT_TRUE(runtime.spawn([&] { ran += 10; }));
  ASSERT_TRUE(testing_support::eventually([&] { return ran.load() == 10; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
