// A sound stream freed while the sound server still owes it answers: no answer may reach it afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sound.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;

// A recording follows the default device by asking the server for its defaults at each of the server's events. Here
// two events come while the stream's own thread is held up in a delivery, so the first request is still out when
// the second event asks again; the server, halted, answers neither before the stream is freed. An answer that
// reached the freed stream would be a read of freed memory, which the address sanitizer reports.
TEST(SoundStreamLifetime, NoServerAnswerReachesAFreedStream) {
  testing_support::TempHome home;
  auto server = testing_support::PulseServer::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->use_here();
  ASSERT_TRUE((*server)->pactl({"load-module", "module-null-sink", "sink_name=other"}));
  auto output = platform::pulse_host()->default_output();
  ASSERT_TRUE(output && *output) << (output ? "no output" : output.error());
  const platform::StreamConfig config{48000, 2, platform::SampleFormat::F32};

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, held = false, released = false;
  auto recording = (*output)->build_input(config, platform::InputCallback<float>([&](auto...) {
                                            std::unique_lock lock(mu);
                                            if (!hold || released) return;
                                            held = true;
                                            cv.notify_all();
                                            cv.wait(lock, [&] { return released; });
                                          }),
                                          nullptr);
  ASSERT_TRUE(recording) << recording.error();
  ASSERT_TRUE((*recording)->play());
  {
    std::unique_lock lock(mu);
    hold = true;
    ASSERT_TRUE(cv.wait_for(lock, testing_support::scaled(10s), [&] { return held; })) << "no sound delivered";
  }
  // Two changes of the default input, each an event of the server; the game sound's output stays.
  const auto changed = (*server)->pactl({"set-default-source", "other.monitor"});
  const auto back = (*server)->pactl({"set-default-source", "game.monitor"});
  std::this_thread::sleep_for(testing_support::scaled(200ms));  // both events are sent
  (*server)->pause();
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  ASSERT_TRUE(changed) << changed.error();
  ASSERT_TRUE(back) << back.error();
  std::this_thread::sleep_for(testing_support::scaled(500ms));  // the stream's thread takes both and asks twice
  EXPECT_FALSE((*recording)->ended());
  recording->reset();
  (*server)->resume();

  // The server answers; the connection (kept by the device) still serves a new stream.
  std::atomic<int> delivered{0};
  auto again =
      (*output)->build_input(config, platform::InputCallback<float>([&](auto...) { ++delivered; }), nullptr);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE((*again)->play());
  EXPECT_TRUE(testing_support::eventually([&] { return delivered.load() > 0; }, 10s));
}
