// The sound capture on a real PulseAudio server (private, null sinks only).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "audio/audio.hpp"
#include "base/process.hpp"
#include "platform/sound.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Reads a source's stream for `length` as the encoder would; answers the first channel's samples.
std::vector<float> read_stream(const fs::path& socket, std::uint16_t channels, std::chrono::milliseconds length) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  std::vector<char> bytes;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto end = std::chrono::steady_clock::now() + length;
    char buf[16384];
    while (std::chrono::steady_clock::now() < end) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) bytes.insert(bytes.end(), buf, buf + n);
    }
  }
  ::close(fd);
  std::vector<float> first;
  const std::size_t frame = 4u * channels;
  for (std::size_t at = 44; at + frame <= bytes.size(); at += frame) {
    float v;
    std::memcpy(&v, bytes.data() + at, 4);
    first.push_back(v);
  }
  return first;
}

// How strong a tone is in the newest `seconds` of `samples`, judged in tenths of a second, the median of them. The
// capture follows the sound server's timing by repeating or leaving out a frame now and then, up to one in five
// hundred while it catches up: a pitch 0.2 % off, which nobody hears, but which a tone measured over a whole second,
// in bins of 1 Hz, takes for a much weaker one.
double newest_tone(const std::vector<float>& samples, std::uint32_t rate, double frequency, std::size_t seconds = 1) {
  if (samples.size() < rate * seconds) return 0.0;
  const std::size_t tenth = rate / 10;
  std::vector<double> levels;
  for (std::size_t at = samples.size() - rate * seconds; at + tenth <= samples.size(); at += tenth) {
    const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                  samples.begin() + static_cast<std::ptrdiff_t>(at + tenth));
    levels.push_back(testing_support::tone_amplitude(part, rate, frequency));
  }
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

}  // namespace

// A server with one sink and no input device, in sink formats no stream of ours could take as they are: the game
// sound is recorded (the server converts to float), and the sink's monitor, which the server names its default
// source, is not taken for a microphone.
TEST(SoundOnAServer, GameSoundFromAnySinkFormatAndNoMonitorAsMicrophone) {
  for (const char* format : {"s24le", "u8", "s16be", "float32be", "s32le"}) {
    SCOPED_TRACE(format);
    testing_support::TempHome home;
    auto server = testing_support::PulseServer::start({format, 44100, 2, false});
    ASSERT_TRUE(server) << server.error();
    (*server)->use_here();
    platform::set_sound_host(nullptr);
    // The server plays the tone itself, steady from the start.
    auto sine = (*server)->pactl({"load-module", "module-sine", "sink=game", "frequency=1000"});
    ASSERT_TRUE(sine) << sine.error();
    testing::internal::CaptureStderr();
    auto capture = audio::AudioCapture::start(true, true, false);
    const std::string lines = testing::internal::GetCapturedStderr();
    ASSERT_NE(capture, nullptr) << lines;
    EXPECT_NE(lines.find("audio: no microphone sound: no microphone\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("audio: no game sound"), std::string::npos) << lines;
    EXPECT_EQ(capture->sources(), std::vector<std::string>{"game"});
    const audio::Source& game = capture->source_list().at(0);
    EXPECT_EQ(game.sample_rate, 44100u);
    const auto samples =
        read_stream(std::get<fs::path>(game.endpoint), game.channels, testing_support::scaled(6000ms));
    ASSERT_GT(samples.size(), 44100u);
    // The newest three seconds: a null sink takes up to two seconds to follow a new stream's latency, so its first
    // deliveries come late, and the stream's timeline steps once when it has. Three, not one: a busy test machine
    // that stalls the server for half a second leaves that much silence, and the median of a second's tenths
    // could then fall on it.
    const double level = newest_tone(samples, 44100, 1000.0, 3);
    const double off = newest_tone(samples, 44100, 1500.0, 3);
    EXPECT_GT(level, 0.2) << level;
    EXPECT_GT(level, 20 * off) << level << " " << off;
  }
}

// The server sends what it records in pieces of uneven length; they are handed on in whole blocks of the recording
// delivery's fixed length (a late turn may carry more than one), since the pacing judges a late delivery by the
// length of the last one.
TEST(SoundOnAServer, RecordedSoundIsHandedOnInWholeBlocks) {
  testing_support::TempHome home;
  auto server = testing_support::PulseServer::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->use_here();
  const platform::RecordDelivery delivery = platform::record_delivery();
  ASSERT_GT(delivery.block, delivery.fragment);
  auto output = platform::pulse_host()->default_output();
  ASSERT_TRUE(output && *output) << (output ? "no output" : output.error());
  const platform::StreamConfig config{48000, 2, platform::SampleFormat::F32};
  std::mutex mu;
  std::vector<std::size_t> sizes;
  auto recording = (*output)->build_input(config, platform::InputCallback<float>([&](auto block, auto&&...) {
                                            std::lock_guard lock(mu);
                                            sizes.push_back(block.size());
                                          }),
                                          nullptr);
  ASSERT_TRUE(recording) << recording.error();
  ASSERT_TRUE((*recording)->play());
  EXPECT_TRUE(testing_support::eventually(
      [&] {
        std::lock_guard lock(mu);
        return sizes.size() >= 6;
      },
      20s));
  recording->reset();
  const std::size_t block = platform::fragment_bytes(delivery.block, config.rate, config.channels, 4) / 4;
  std::lock_guard lock(mu);
  for (std::size_t n : sizes) EXPECT_TRUE(n > 0 && n % block == 0) << n << " samples, blocks of " << block;
}

// A callback of ours that throws runs inside the sound library's thread: it ends its stream, which its owner sees,
// and neither the library nor the process.
TEST(SoundOnAServer, ACallbackThatThrowsEndsOnlyItsStream) {
  testing_support::TempHome home;
  auto server = testing_support::PulseServer::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->use_here();
  auto host = platform::pulse_host();
  auto output = host->default_output();
  ASSERT_TRUE(output && *output) << (output ? "no output" : output.error());
  const platform::StreamConfig config{48000, 2, platform::SampleFormat::F32};
  std::atomic<int> calls{0};
  auto throwing = [&](auto...) {
    ++calls;
    throw std::runtime_error("callback failed");
  };
  testing::internal::CaptureStderr();
  auto recording = (*output)->build_input(config, platform::InputCallback<float>(throwing), nullptr);
  ASSERT_TRUE(recording) << recording.error();
  auto playing = (*output)->build_output(config, platform::OutputCallback<float>(throwing), nullptr);
  ASSERT_TRUE(playing) << playing.error();
  ASSERT_TRUE((*recording)->play());
  ASSERT_TRUE((*playing)->play());
  EXPECT_TRUE(testing_support::eventually([&] { return (*recording)->ended() && (*playing)->ended(); }, 10s));
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_GE(calls.load(), 2);
  EXPECT_NE(lines.find("sound: a recording callback failed: callback failed"), std::string::npos) << lines;
  EXPECT_NE(lines.find("sound: a playing callback failed: callback failed"), std::string::npos) << lines;
  // The connection still serves a new stream.
  std::atomic<int> delivered{0};
  auto again = (*output)->build_input(config, platform::InputCallback<float>([&](auto...) { ++delivered; }), nullptr);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE((*again)->play());
  EXPECT_TRUE(testing_support::eventually([&] { return delivered.load() > 0; }, 10s));
}

// The game sound is what the default output plays: a new default input (a headset plugged in) never takes its
// place.
TEST(SoundOnAServer, GameSoundStaysOnTheOutputWhenANewInputComes) {
  testing_support::TempHome home;
  auto server = testing_support::PulseServer::start();
  ASSERT_TRUE(server) << server.error();
  (*server)->use_here();
  platform::set_sound_host(nullptr);
  auto pactl = [&](std::vector<std::string> args) { return (*server)->pactl(std::move(args)); };
  ASSERT_TRUE(pactl({"load-module", "module-sine", "sink=game", "frequency=1000"}));
  ASSERT_TRUE(pactl({"load-module", "module-null-sink", "sink_name=headset"}));
  ASSERT_TRUE(pactl({"load-module", "module-sine", "sink=headset", "frequency=1500"}));
  // The newest second of a source's stream: how strong each tone is in it.
  auto tones = [](const audio::AudioCapture& capture) {
    const audio::Source& game = capture.source_list().at(0);
    const auto samples =
        read_stream(std::get<fs::path>(game.endpoint), game.channels, testing_support::scaled(3000ms));
    EXPECT_GT(samples.size(), 48000u);
    return std::pair{newest_tone(samples, 48000, 1000.0), newest_tone(samples, 48000, 1500.0)};
  };

  auto capture = audio::AudioCapture::start(true, false, false);
  ASSERT_NE(capture, nullptr);
  ASSERT_TRUE(pactl({"set-default-source", "headset.monitor"}));
  const auto [game_tone, headset_tone] = tones(*capture);
  EXPECT_GT(game_tone, 0.1) << "the game sound left the output";
  EXPECT_LT(headset_tone, 0.01) << "the game sound became the new input";
}

// A new default output, chosen or left when the default one is unplugged, is recorded at once: the game sound lost
// is the moment of opening it, not the wait of the capture's reopening, which comes a second after a device went.
TEST(SoundOnAServer, ANewDefaultOutputIsFollowedAtOnce) {
  struct Case {
    const char* what;
    bool unplug;        // the headset is the default output from the start and is unplugged; else it is chosen
    double tone_after;  // what the default output plays afterwards
  };
  for (const Case c :
       {Case{"another output chosen", false, 1500.0}, Case{"the default output unplugged", true, 1000.0}}) {
    SCOPED_TRACE(c.what);
    testing_support::TempHome home;
    // In real time, as a desktop's sound server runs: the time measured is the capture's, not that of a server
    // starved by the busy machine around it.
    testing_support::PulseServer::Options options;
    options.realtime = true;
    auto server = testing_support::PulseServer::start(options);
    ASSERT_TRUE(server) << server.error();
    (*server)->use_here();
    platform::set_sound_host(nullptr);
    auto pactl = [&](std::vector<std::string> args) { return (*server)->pactl(std::move(args)); };
    ASSERT_TRUE(pactl({"load-module", "module-sine", "sink=game", "frequency=1000"}));
    // The headset's module number, to unplug it by.
    auto headset = base::run(base::Command("pactl", {"-s", (*server)->address(), "load-module", "module-null-sink",
                                                     "sink_name=headset", "rate=48000", "channels=2"}),
                             testing_support::scaled(20s));
    ASSERT_TRUE(headset && headset->success()) << (headset ? headset->err : headset.error());
    ASSERT_TRUE(pactl({"load-module", "module-sine", "sink=headset", "frequency=1500"}));
    // A sound card's sink takes its streams' sound a little at a time, as the card plays it. A null sink mixes as far
    // ahead as the latency asked of it, two seconds while nobody asks, and a new recording of its monitor hears
    // nothing until its next turn: a player that asks for a short latency (playing silence) keeps each null sink's
    // turns as short as a card's.
    std::vector<base::Child> players;
    for (const char* sink : {"game", "headset"}) {
      auto player = base::Child::spawn(base::Command(
          "pacat", {"--playback", "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20", "-d",
                    sink, "/dev/zero"}));
      ASSERT_TRUE(player) << player.error();
      players.push_back(std::move(*player));
    }
    if (c.unplug) {
      ASSERT_TRUE(pactl({"set-default-sink", "headset"}));
    }

    auto capture = audio::AudioCapture::start(true, false, false);
    ASSERT_NE(capture, nullptr);
    const audio::Source& game = capture->source_list().at(0);
    ASSERT_EQ(game.sample_rate, 48000u);
    const auto connected = std::chrono::steady_clock::now();
    std::vector<float> samples;
    std::thread reader([&] {
      samples = read_stream(std::get<fs::path>(game.endpoint), game.channels, testing_support::scaled(5500ms));
    });
    // A new recording of a null sink's monitor hears its sink only after a second or two.
    std::this_thread::sleep_for(testing_support::scaled(3000ms));
    const auto changed = std::chrono::steady_clock::now();
    const auto done = c.unplug ? pactl({"unload-module", headset->out.substr(0, headset->out.find('\n'))})
                               : pactl({"set-default-sink", "headset"});
    reader.join();
    ASSERT_TRUE(done) << done.error();
    ASSERT_GT(samples.size(), 48000u * 2);

    // From a little before the change on (the stream keeps a few blocks behind the clock), the longest run of
    // silence: the game sound lost. A tone passes through zero now and then, but never for long.
    const auto from = static_cast<std::size_t>(
        std::max(0.0, std::chrono::duration<double>(changed - connected).count() - 0.3) * 48000);
    ASSERT_GT(from, 4800u);
    ASSERT_LT(from, samples.size());
    const std::vector<float> before(samples.begin() + static_cast<std::ptrdiff_t>(from - 4800),
                                    samples.begin() + static_cast<std::ptrdiff_t>(from));
    ASSERT_GT(testing_support::tone_amplitude(before, 48000, c.unplug ? 1500.0 : 1000.0), 0.1)
        << "no game sound before the change";
    std::size_t longest = 0, run = 0;
    for (std::size_t i = std::min(from, samples.size()); i < samples.size(); ++i) {
      run = samples[i] == 0.0f ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    const double lost_ms = static_cast<double>(longest) * 1000 / 48000;
    std::printf("%s: the game sound was silent %.1f ms after the change\n", c.what, lost_ms);
    // Opening a device takes a few server round trips, longer on a loaded machine: anything under 0.7 s is no wait
    // of a second.
    EXPECT_LT(lost_ms, 700) << "the game sound was silent " << lost_ms << " ms after the change";
    EXPECT_GT(newest_tone(samples, 48000, c.tone_after), 0.1) << "the new default output is not recorded";
  }
}
