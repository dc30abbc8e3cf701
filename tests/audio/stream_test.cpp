// The sound capture running: fake devices feeding the real encoder through the private sockets, sources that fail,
// and the end of every thread once the capture stops.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio/audio.hpp"
#include "base/process.hpp"
#include "platform/fake_sound.hpp"
#include "platform/sound.hpp"
#include "support/stderr_watch.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::FakeDeviceSetup;
using platform::FakeSoundHost;
using platform::SampleFormat;

namespace {

using testing_support::eventually;

FakeDeviceSetup device(std::uint32_t rate, std::uint16_t channels, SampleFormat format) {
  FakeDeviceSetup d;
  d.config = {rate, channels, format};
  d.period = 10ms;
  d.frames_per_block = rate / 100;
  return d;
}

fs::path socket_of(const audio::AudioCapture& capture, std::size_t i) {
  return std::get<fs::path>(capture.source_list().at(i).endpoint);
}

// Reads one source's stream as the encoder would, keeping the samples after the header.
class StreamReader {
 public:
  explicit StreamReader(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    began_ = std::chrono::steady_clock::now();
    if (connected_) thread_ = std::thread([this] { run(); });
  }
  ~StreamReader() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool connected() const { return connected_; }
  double seconds_since_connect() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
  }
  // The samples read so far (interleaved floats).
  std::vector<float> samples() {
    std::lock_guard lock(mu_);
    std::vector<float> out((bytes_.size() > 44 ? bytes_.size() - 44 : 0) / 4);
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + 44, out.size() * 4);
    return out;
  }

 private:
  void run() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard lock(mu_);
      bytes_.insert(bytes_.end(), buf, buf + n);
    }
  }
  int fd_ = -1;
  bool connected_ = false;
  std::chrono::steady_clock::time_point began_;
  std::mutex mu_;
  std::vector<char> bytes_;
  std::thread thread_;
};

// The peak of each 100 ms window of the first channel.
std::vector<float> window_peaks(const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels) {
  std::vector<float> peaks;
  const std::size_t window = rate / 10 * channels;
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    float peak = 0;
    for (std::size_t i = at; i < at + window; i += channels) peak = std::max(peak, std::abs(samples[i]));
    peaks.push_back(peak);
  }
  return peaks;
}

// The first channel of a stream from `from` seconds to `to` seconds before its end: the share of silent samples, and
// the frequency of the tone in the sound, from its rising zero crossings. A device opened in another format than the
// stream's shows in both: its samples fill a different share of the stream, at a different pace.
struct Tone {
  double silent_share = 1;
  double hz = 0;
};
Tone tone_of(const std::vector<float>& samples, std::uint32_t rate, std::uint16_t channels, double from, double to) {
  const std::size_t frames = samples.size() / channels;
  const auto begin = static_cast<std::size_t>(from * rate);
  const auto cut = static_cast<std::size_t>(to * rate);
  if (begin + cut >= frames) return {};
  const std::size_t end = frames - cut;
  std::size_t silent = 0, crossings = 0, sounding = 0;
  float before = 0;  // the last sample that was not zero: a tone may pass through zero exactly
  for (std::size_t f = begin; f < end; ++f) {
    const float v = samples[f * channels];
    if (v == 0.0f) {
      ++silent;
      continue;
    }
    ++sounding;
    if (before < 0.0f && v > 0.0f) ++crossings;
    before = v;
  }
  return {static_cast<double>(silent) / static_cast<double>(end - begin),
          sounding == 0 ? 0.0 : static_cast<double>(crossings) * rate / static_cast<double>(sounding)};
}

// An encoder that takes the capture's inputs and writes them out as raw 32-bit floats.
base::Result<base::Child> read_as_f32(const audio::AudioCapture& capture, const fs::path& out) {
  base::Command ffmpeg;
  ffmpeg.program = "ffmpeg";
  ffmpeg.args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
  for (auto& a : capture.input_args()) ffmpeg.args.push_back(a);
  ffmpeg.args.insert(ffmpeg.args.end(), {"-f", "f32le", out.native()});
  ffmpeg.capture_stdout = false;
  return base::Child::spawn(ffmpeg);
}

}  // namespace

TEST(SoundCapture, BothSwitchesOffOpensNothing) {
  auto host = std::make_shared<FakeSoundHost>();
  host->output = device(48000, 2, SampleFormat::F32);
  host->input = device(48000, 1, SampleFormat::F32);
  platform::UseSoundHost use(host);
  EXPECT_EQ(audio::AudioCapture::start(false, false, true), nullptr);
  EXPECT_EQ(host->state->devices_opened, 0);
}

TEST(SoundCapture, FailingSourcesAreLeftOutWithTheirReason) {
  struct Case {
    const char* what;
    std::optional<FakeDeviceSetup> output, input;
    std::vector<std::string> started;
    std::string lines;
  };
  auto bad = [](auto change) {
    auto d = device(48000, 2, SampleFormat::F32);
    change(d);
    return d;
  };
  const Case cases[] = {
      {"no devices", std::nullopt, std::nullopt, {},
       "audio: no game sound: no output device\naudio: no microphone sound: no microphone\n"},
      {"24-bit game device", bad([](auto& d) { d.config.format = SampleFormat::I24; }),
       device(44100, 1, SampleFormat::I16), {"microphone"}, "audio: no game sound: unsupported sample format I24\n"},
      {"8-bit microphone", device(48000, 2, SampleFormat::F32),
       bad([](auto& d) { d.config.format = SampleFormat::U8; }), {"game"},
       "audio: no microphone sound: unsupported sample format U8\n"},
      {"configuration error", bad([](auto& d) { d.config_error = "device busy"; }), std::nullopt, {},
       "audio: no game sound: device busy\naudio: no microphone sound: no microphone\n"},
      {"build and start errors", bad([](auto& d) { d.build_error = "cannot open"; }),
       bad([](auto& d) { d.play_error = "cannot start"; }), {},
       "audio: no game sound: cannot open\naudio: no microphone sound: cannot start\n"},
  };
  for (const auto& c : cases) {
    auto host = std::make_shared<FakeSoundHost>();
    host->output = c.output;
    host->input = c.input;
    platform::UseSoundHost use(host);
    testing::internal::CaptureStderr();
    auto capture = audio::AudioCapture::start(true, true, false);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ(capture ? capture->sources() : std::vector<std::string>{}, c.started) << c.what;
    std::vector<fs::path> folders;
    for (std::size_t i = 0; capture && i < capture->source_list().size(); ++i)
      folders.push_back(socket_of(*capture, i).parent_path());
    capture.reset();
    // Every device stream, started or not, is let go.
    EXPECT_TRUE(eventually([&] { return host->state->open_streams == 0; }, 10s)) << c.what;
    // A started source's server gives up waiting for the encoder with a line of its own, and its folder goes after
    // that line: once the folders are gone, nothing of this row can land in the next row's output.
    for (const auto& folder : folders)
      EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, 10s)) << c.what << ": " << folder;
  }
}

TEST(SoundCapture, ADeviceThatStartsTooLateIsLetGo) {
  auto host = std::make_shared<FakeSoundHost>();
  auto late = device(48000, 2, SampleFormat::F32);
  late.build_delay = 6s;
  host->output = late;
  platform::UseSoundHost use(host);
  testing::internal::CaptureStderr();
  EXPECT_EQ(audio::AudioCapture::start(true, false, false), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "audio: no game sound: device did not start\n");
  // The stream that finally opens after the wait is closed again although nothing else stops the capture.
  EXPECT_TRUE(eventually([&] { return host->state->streams_built == 1 && host->state->open_streams == 0; }, 30s));
}

TEST(SoundCapture, AnEncoderThatNeverConnectsIsGivenUpAtTheStop) {
  auto host = std::make_shared<FakeSoundHost>();
  host->output = device(48000, 2, SampleFormat::F32);
  host->state->errors_to_report = {"overrun"};
  platform::UseSoundHost use(host);
  testing::internal::CaptureStderr();
  auto capture = audio::AudioCapture::start(true, false, false);
  ASSERT_NE(capture, nullptr);
  const fs::path socket = socket_of(*capture, 0);
  struct stat st{};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(socket));
  EXPECT_TRUE(eventually([&] { return host->state->open_streams == 1; }, 5s));
  capture.reset();
  EXPECT_TRUE(eventually([&] { return !fs::exists(socket.parent_path()); }, 10s));
  EXPECT_TRUE(eventually([&] { return host->state->open_streams == 0; }, 10s));
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("audio: stream error: overrun\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("audio: ffmpeg never connected\n"), std::string::npos) << lines;
}

// The encoder reads each stream for a few seconds, until the capture stops and the stream ends; whatever the device
// does, the stream it got is as long as the time it was served, and it carries the device's tone unless the device
// gave nothing. The encoder reads to the stream's end, so how far it lags behind on a busy machine does not count.
TEST(SoundCapture, EncoderGetsAStreamPacedToTheWallClock) {
  struct Case {
    const char* what;
    FakeDeviceSetup setup;
    bool stalled;
    bool tone;
  };
  auto fast = device(44100, 2, SampleFormat::U16);
  fast.frames_per_block = 441 * 3 / 2;  // one and a half times real time
  auto lumpy = device(48000, 1, SampleFormat::I16);
  lumpy.period = 100ms;
  lumpy.frames_per_block = 4800;
  const Case cases[] = {
      {"steady float stereo", device(48000, 2, SampleFormat::F32), false, true},
      {"16-bit mono in 100 ms lumps", lumpy, false, true},
      {"a device running fast", fast, false, true},
      {"a stalled device", device(48000, 2, SampleFormat::F64), true, false},
      {"32-bit six channels", device(32000, 6, SampleFormat::I32), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = std::make_shared<FakeSoundHost>();
    host->output = c.setup;
    host->state->stalled = c.stalled;
    platform::UseSoundHost use(host);
    auto capture = audio::AudioCapture::start(true, false, false);
    ASSERT_NE(capture, nullptr);
    const fs::path socket = socket_of(*capture, 0);
    testing_support::TempDir dir;
    auto child = read_as_f32(*capture, dir.path() / "out.raw");
    ASSERT_TRUE(child) << child.error();
    // The socket goes the moment the encoder is taken: the clock of the stream starts there.
    ASSERT_TRUE(eventually([&] { return !fs::exists(socket); }, 15s));
    const auto connected = std::chrono::steady_clock::now();
    EXPECT_FALSE(fs::exists(socket.parent_path()));
    std::this_thread::sleep_for(3s);
    // Stopping the capture ends the stream after the server's current write; the encoder then reads what is left.
    capture.reset();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - connected).count();
    std::optional<base::Output> ended;
    ASSERT_TRUE(eventually([&] { return (ended = child->try_wait()).has_value(); }, 30s));

    std::ifstream raw(dir.path() / "out.raw", std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    std::string errors(4096, '\0');
    const auto got = ::read(child->stderr_fd(), errors.data(), errors.size());
    errors.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    const double seconds =
        static_cast<double>(samples.size()) / c.setup.config.channels / c.setup.config.rate;
    EXPECT_NEAR(seconds, wall, 0.25) << "stream " << seconds << " s, served for " << wall << " s; " << errors;
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::abs(s));
    if (c.tone) {
      EXPECT_NEAR(peak, 0.5, 0.05);
    } else {
      EXPECT_EQ(peak, 0.0f);
    }
  }
}

// The server waits a limited time for the encoder, then gives up with its line and lets its socket go, while the
// device goes on being captured until the capture stops.
TEST(SoundCapture, AnEncoderThatNeverConnectsIsGivenUpAtTheLimit) {
  auto host = std::make_shared<FakeSoundHost>();
  host->output = device(48000, 2, SampleFormat::F32);
  platform::UseSoundHost use(host);
  testing_support::StderrWatch err;
  audio::Timings timings;
  timings.connect_wait = 300ms;
  auto capture = audio::AudioCapture::start(true, false, false, std::nullopt, /*hold_inputs=*/false, timings);
  ASSERT_NE(capture, nullptr);
  const fs::path folder = socket_of(*capture, 0).parent_path();
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }, 10s));
  EXPECT_TRUE(eventually([&] { return err.text().find("audio: ffmpeg never connected\n") != std::string::npos; }))
      << err.text();
  EXPECT_EQ(host->state->open_streams, 1);
  capture.reset();
  EXPECT_TRUE(eventually([&] { return host->state->open_streams == 0; }, 10s));
}

// What a device delivered before the encoder came is kept for two seconds at most. A device well ahead of real time
// fills the queue, then stalls; served from a start long past, the stream is silence up to the queue's samples and
// silence again after them, so the tone in it is exactly what the queue held.
TEST(SoundCapture, TheQueueKeepsTwoSecondsOfWhatTheDeviceDelivered) {
  auto host = std::make_shared<FakeSoundHost>();
  auto fast = device(48000, 2, SampleFormat::F32);
  fast.frames_per_block = 4800;  // ten times real time
  host->output = fast;
  platform::UseSoundHost use(host);
  auto capture =
      audio::AudioCapture::start(true, false, false, std::chrono::steady_clock::now() - std::chrono::seconds(10));
  ASSERT_NE(capture, nullptr);
  // Five seconds of sound, more than the queue holds.
  ASSERT_TRUE(eventually([&] { return host->state->streams_built == 1; }, 10s));
  std::this_thread::sleep_for(600ms);
  host->state->stalled = true;
  std::this_thread::sleep_for(100ms);  // a delivery under way when the stall began has landed

  testing_support::TempDir dir;
  auto child = read_as_f32(*capture, dir.path() / "out.raw");
  ASSERT_TRUE(child) << child.error();
  const fs::path socket = socket_of(*capture, 0);
  ASSERT_TRUE(eventually([&] { return !fs::exists(socket); }, 15s));
  std::this_thread::sleep_for(500ms);
  capture.reset();
  std::optional<base::Output> ended;
  ASSERT_TRUE(eventually([&] { return (ended = child->try_wait()).has_value(); }, 30s));

  std::ifstream raw(dir.path() / "out.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  std::size_t first = samples.size(), last = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > 0.01f) {
      first = std::min(first, i);
      last = i;
    }
  }
  ASSERT_LT(first, samples.size()) << "no tone in " << samples.size() << " samples";
  const double tone_seconds = static_cast<double>(last - first + 1) / 2 / 48000;
  EXPECT_NEAR(tone_seconds, 2.0, 0.05);
  // Nothing but silence around it: the stream is in step with its start, ten seconds back.
  EXPECT_GT(static_cast<double>(first) / 2 / 48000, 7.0);
}

TEST(SoundCapture, WithoutASoundServerEachSourceSaysWhy) {
  testing_support::TempHome home;  // points PULSE_SERVER at a socket nobody serves
  testing::internal::CaptureStderr();
  EXPECT_EQ(audio::AudioCapture::start(true, true, false), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "audio: no game sound: sound server: Connection refused\n"
            "audio: no microphone sound: sound server: Connection refused\n");
}

// The sound server goes away while the encoder reads: the stream goes on as silence, the source is not listed while
// it has no device, and its sound comes back into the same stream once the server does.
TEST(SoundCapture, ADeviceThatGoesAwayIsSilenceUntilItReturns) {
  auto host = std::make_shared<FakeSoundHost>();
  host->output = device(48000, 2, SampleFormat::F32);
  platform::UseSoundHost use(host);
  testing::internal::CaptureStderr();
  auto capture = audio::AudioCapture::start(true, false, false);
  ASSERT_NE(capture, nullptr);
  StreamReader reader(socket_of(*capture, 0));
  ASSERT_TRUE(reader.connected());
  const auto phase = testing_support::scaled(1500ms);
  std::this_thread::sleep_for(phase);
  host->state->gone = true;
  EXPECT_TRUE(eventually([&] { return capture->sources().empty(); }, 5s));
  std::this_thread::sleep_for(phase);
  // The server comes back with the device in another format of its own; nothing opens a device while it is away.
  host->output = device(44100, 1, SampleFormat::I16);
  host->state->gone = false;
  EXPECT_TRUE(eventually([&] { return capture->sources() == std::vector<std::string>{"game"}; }, 10s));
  std::this_thread::sleep_for(phase);
  const double wall = reader.seconds_since_connect();
  const auto samples = reader.samples();
  capture.reset();
  const std::string lines = testing::internal::GetCapturedStderr();
  EXPECT_NE(lines.find("audio: game sound ended; silence until it returns\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("audio: game sound is back\n"), std::string::npos) << lines;

  // Tone, then a silent stretch, then the tone again, all in one stream as long as the time it was read.
  EXPECT_NEAR(static_cast<double>(samples.size()) / 2 / 48000, wall, 0.3);
  const auto peaks = window_peaks(samples, 48000, 2);
  ASSERT_GT(peaks.size(), 10u);
  const auto first_silent = std::find(peaks.begin() + 2, peaks.end(), 0.0f);
  ASSERT_NE(first_silent, peaks.end()) << "no silence while the server was away";
  EXPECT_NEAR(peaks[2], 0.5f, 0.05f);
  const auto back = std::find_if(first_silent, peaks.end(), [](float p) { return p > 0.4f; });
  ASSERT_NE(back, peaks.end()) << "the tone did not come back";
  EXPECT_NEAR(peaks[peaks.size() - 2], 0.5f, 0.05f);
  // The device opened again keeps the stream's format (48000 Hz stereo): the same tone, with no gaps in it.
  const double back_at = static_cast<double>(back - peaks.begin() + 1) / 10;
  const Tone tone = tone_of(samples, 48000, 2, back_at, 0.1);
  EXPECT_LT(tone.silent_share, 0.1);
  EXPECT_NEAR(tone.hz, 440, 15);
}

// No device can be had at the start: with held inputs every switched-on source is still an input of the encoder,
// silent at 48000 Hz stereo and not listed until its device opens; without them there is no capture at all.
TEST(SoundCapture, HeldInputsWaitForTheirDevices) {
  auto host = std::make_shared<FakeSoundHost>();
  host->output = device(44100, 1, SampleFormat::I16);
  host->input = device(48000, 1, SampleFormat::F32);
  host->state->gone = true;
  platform::UseSoundHost use(host);
  testing::internal::CaptureStderr();
  EXPECT_EQ(audio::AudioCapture::start(true, true, false), nullptr);
  auto capture = audio::AudioCapture::start(true, true, false, std::nullopt, true);
  ASSERT_NE(capture, nullptr);
  EXPECT_TRUE(capture->sources().empty());
  ASSERT_EQ(capture->source_list().size(), 2u);
  for (const auto& s : capture->source_list()) {
    EXPECT_EQ(s.sample_rate, 48000u);
    EXPECT_EQ(s.channels, 2u);
  }
  StreamReader reader(socket_of(*capture, 0));
  ASSERT_TRUE(reader.connected());
  std::this_thread::sleep_for(testing_support::scaled(500ms));
  host->state->gone = false;
  EXPECT_TRUE(eventually(
      [&] { return capture->sources() == std::vector<std::string>{"game", "microphone"}; }, 10s));
  // The tone reaches the stream once the device runs again.
  EXPECT_TRUE(eventually(
      [&] {
        const auto p = window_peaks(reader.samples(), 48000, 2);
        return p.size() > 2 && p[p.size() - 2] > 0.4f;
      },
      10s));
  const double back_at = reader.seconds_since_connect();
  std::this_thread::sleep_for(testing_support::scaled(1000ms));
  const auto samples = reader.samples();
  capture.reset();
  testing::internal::GetCapturedStderr();
  // The device is opened in the stream's format (the 44100 Hz mono device is asked for 48000 Hz stereo): the same
  // tone, with no gaps in it.
  const auto peaks = window_peaks(samples, 48000, 2);
  ASSERT_GT(peaks.size(), 3u);
  EXPECT_EQ(peaks.front(), 0.0f);
  EXPECT_NEAR(peaks[peaks.size() - 2], 0.5f, 0.05f);
  const Tone tone = tone_of(samples, 48000, 2, back_at, 0.1);
  EXPECT_LT(tone.silent_share, 0.1);
  EXPECT_NEAR(tone.hz, 440, 15);
  EXPECT_TRUE(eventually([&] { return host->state->open_streams == 0; }, 10s));
}

// A runtime folder too deep for a socket address: the sockets go to a private folder in the temporary folder.
TEST(SoundCapture, ARuntimeFolderTooDeepForASocketFallsBackToTheTemporaryFolder) {
  testing_support::TempHome home;
  const fs::path deep = home.root() / std::string(120, 'r');
  fs::create_directories(deep);
  ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);  // TempHome restores it
  auto host = std::make_shared<FakeSoundHost>();
  host->output = device(48000, 2, SampleFormat::F32);
  platform::UseSoundHost use(host);
  auto capture = audio::AudioCapture::start(true, false, false);
  ASSERT_NE(capture, nullptr);
  const fs::path socket = socket_of(*capture, 0);
  std::error_code ec;
  EXPECT_EQ(socket.parent_path().parent_path(), fs::temp_directory_path(ec)) << socket;
  struct stat st{};
  ASSERT_EQ(::stat(socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  StreamReader reader(socket);
  EXPECT_TRUE(reader.connected());
}
