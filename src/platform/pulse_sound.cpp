// The PulseAudio host. Every device holds a connection of its own (a threaded main loop and a context); its streams
// share it and keep it alive, so a stream may outlive the device object it came from. The server's callbacks run on
// the main loop's thread; everything else waits for them by polling under the loop's lock with a deadline, so no
// caller can hang on a server that stopped answering.
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "base/diag.hpp"
#include "platform/sound.hpp"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(5);
// The most a recorded frame's reported age (how long ago it went into the source) is taken to be.
constexpr Clock::duration kMostAge = std::chrono::milliseconds(20);
// How often a recording asks the server for its timing of the stream.
constexpr Clock::duration kTimingEvery = std::chrono::milliseconds(100);

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() {
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  static base::Result<std::shared_ptr<Connection>> open() {
    auto c = std::make_shared<Connection>();
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return base::fail("sound server: out of memory");
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "Velmorak");
    if (c->context_ == nullptr) return base::fail("sound server: out of memory");
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return base::fail(c->error_text());
    if (pa_threaded_mainloop_start(c->loop_) < 0) return base::fail("sound server: main loop did not start");
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
    bool settled = c->wait([&] {
      state = pa_context_get_state(c->context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!settled) return base::fail("sound server: no answer");
    if (state != PA_CONTEXT_READY) return base::fail(c->error_text());
    return c;
  }

  // Runs `check` under the loop's lock until it answers true or the deadline passes.
  template <class Check>
  bool wait(Check check) {
    const auto deadline = Clock::now() + kDeadline;
    for (;;) {
      pa_threaded_mainloop_lock(loop_);
      bool done = check();
      pa_threaded_mainloop_unlock(loop_);
      if (done) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Waits for an operation started under the lock (`start` gives it); false when it did not finish in time.
  template <class Start>
  bool run(Start start) {
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = start();
    pa_threaded_mainloop_unlock(loop_);
    if (op == nullptr) return false;
    bool done = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_threaded_mainloop_lock(loop_);
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    pa_threaded_mainloop_unlock(loop_);
    return done;
  }

  // Under the loop's lock.
  std::string error_text() const { return std::string("sound server: ") + pa_strerror(pa_context_errno(context_)); }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

std::optional<pa_sample_format_t> to_pulse(SampleFormat f) {
  static_assert(std::endian::native == std::endian::little, "the stream formats below are little-endian");
  switch (f) {
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    default: return std::nullopt;
  }
}

std::size_t sample_size(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16: return 2;
    default: return 4;
  }
}

// Real-time scheduling for the calling thread (it only copies what the server delivers), or at least a better nice
// value; without the right to either it stays as it is. Threads it starts do not inherit it.
void raise_priority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO) + 4;
  if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) return;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), -11);
}

// One record or playback stream. Its callbacks hold a pointer to it, so it is unhooked from the server under the
// loop's lock before it goes.
class PulseStream : public SoundStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, StreamErrorCallback error, RecordDelivery delivery = {})
      : connection_(std::move(connection)), error_(std::move(error)), delivery_(delivery) {}
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  ~PulseStream() override {
    if (stream_ == nullptr) return;
    pa_threaded_mainloop_lock(connection_->loop());
    if (watching_) pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    // Every request whose answer would call back into this stream, answered or not.
    for (pa_operation* op : info_ops_) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (timing_op_ != nullptr) {
      pa_operation_cancel(timing_op_);
      pa_operation_unref(timing_op_);
    }
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    pa_threaded_mainloop_unlock(connection_->loop());
  }

  base::Status play() override {
    bool ok = connection_->run([&] { return pa_stream_cork(stream_, 0, nullptr, nullptr); });
    if (!ok) return base::fail(locked_error());
    return {};
  }

  // Builds and connects the stream, corked; `connect` makes the record or playback call under the lock.
  template <class Connect>
  base::Status open(const StreamConfig& config, Connect connect) {
    auto format = to_pulse(config.format);
    if (!format)
      return base::fail(std::string("sound server: no streams of ") + std::string(format_name(config.format)));
    pa_sample_spec layout{*format, config.rate, static_cast<std::uint8_t>(config.channels)};
    if (config.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&layout) == 0)
      return base::fail("sound server: invalid stream configuration");
    sample_size_ = sample_size(config.format);
    // Fragments of a set length: the server's default would deliver about two seconds at once.
    const std::uint32_t bytes_20ms =
        static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &layout));
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = fragment_bytes(delivery_.fragment, config.rate, config.channels,
                                   static_cast<std::uint32_t>(sample_size_));
    if (delivery_.block.count() > 0)
      block_bytes_ = fragment_bytes(delivery_.block, config.rate, config.channels,
                                    static_cast<std::uint32_t>(sample_size_));
    frame_bytes_ = config.channels * sample_size_;
    clock_ = FrameClock(config.rate);
    guess_ = FrameClock(config.rate);
    attr.tlength = bytes_20ms * 3;

    pa_threaded_mainloop_lock(connection_->loop());
    stream_ = pa_stream_new(connection_->context(), "Velmorak", &layout, nullptr);
    if (stream_ == nullptr) {
      std::string text = connection_->error_text();
      pa_threaded_mainloop_unlock(connection_->loop());
      return base::fail(text);
    }
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
    int rc = connect(stream_, attr);
    std::string text = rc < 0 ? connection_->error_text() : std::string();
    pa_threaded_mainloop_unlock(connection_->loop());
    if (rc < 0) return base::fail(text);

    pa_stream_state_t state = PA_STREAM_UNCONNECTED;
    bool settled = connection_->wait([&] {
      state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return base::fail("sound server: the stream did not start in time");
    if (state != PA_STREAM_READY) return base::fail(locked_error());
    running_ = true;
    return {};
  }

  bool ended() const override { return failed_.load(); }
  bool replaced() const override { return replaced_.load(); }

  // Ends the stream once the server's default sink (`sink`) or source is another than `name`. The stream is
  // connected so that the server never moves it: left to itself, the server moves a recording of the default
  // sink's monitor to a newly plugged-in input, and the game sound would become the microphone. Its owner opens
  // the new default instead.
  void follow_default(bool sink, std::string name) {
    watch_sink_ = sink;
    device_name_ = std::move(name);
    pa_threaded_mainloop_lock(connection_->loop());
    pa_context_set_subscribe_callback(connection_->context(), &PulseStream::on_event, this);
    if (pa_operation* op = pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      pa_operation_unref(op);
    watching_ = true;
    pa_threaded_mainloop_unlock(connection_->loop());
  }

  AnyInputCallback input;
  AnyOutputCallback output;
  bool is_input = false;

 private:
  std::string locked_error() {
    pa_threaded_mainloop_lock(connection_->loop());
    std::string text = connection_->error_text();
    pa_threaded_mainloop_unlock(connection_->loop());
    return text;
  }

  // The callbacks run on the sound library's own thread, inside its C code: nothing may leave them by exception. A
  // callback of ours that throws fails the stream, which its owner sees and reopens.
  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      // The server ended the stream and stays: its device was unplugged, and the server has chosen another default
      // already. (A server that went away fails the connection first.)
      if (pa_context_get_state(pa_stream_get_context(s)) == PA_CONTEXT_READY) self->replaced_ = true;
      const bool first = !self->failed_.exchange(true);
      // What came short of a whole block before the server went is sound all the same.
      if (first && self->is_input && self->running_)
        (void)base::run_guarded("sound: a recording callback failed", [&] { self->hand_on(self->held_.size()); });
    }
    // A stream that fails while it is built is reported by the build itself.
    if (state == PA_STREAM_FAILED && self->running_ && self->error_)
      (void)base::run_guarded("sound: reporting a failed stream failed",
                              [&] { self->error_(self->connection_->error_text()); });
  }

  static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (!base::run_guarded("sound: a recording callback failed", [&] { self->read_from(s); })) self->failed_ = true;
  }

  // Server events arrive on the loop's thread, where the destructor's cancel reaches them under the loop's lock. Each
  // asks for the server's defaults; a request still under way when the next event comes is kept with the new one,
  // since its answer too would call back into this stream.
  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    std::erase_if(self->info_ops_, [](pa_operation* op) {
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(op);
      return true;
    });
    pa_operation* op = pa_context_get_server_info(c, &PulseStream::on_server_info, self);
    if (op == nullptr) return;
    if (!base::run_guarded("sound: following the default device failed", [&] { self->info_ops_.push_back(op); })) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* self_ptr) {
    auto* self = static_cast<PulseStream*>(self_ptr);
    if (info == nullptr) return;
    const char* now = self->watch_sink_ ? info->default_sink_name : info->default_source_name;
    if (now != nullptr && self->device_name_ != now) {
      self->replaced_ = true;
      self->failed_ = true;
    }
  }

  static void on_write(pa_stream* s, std::size_t requested, void* self_ptr) {
    static_cast<PulseStream*>(self_ptr)->write_to(s, requested);
  }

  // What the server sends comes in pieces of uneven length (its own rendering decides them); the receiver's pacing
  // judges lateness by the length of the last delivery, so pieces are gathered and handed on in whole blocks of a
  // fixed length. Each block carries when its first frame sounded, from the server's own timing of the stream, so
  // the receiver lays it where it belongs however late, in whatever pieces, or at whatever rate it arrives.
  void read_from(pa_stream* s) {
    if (!is_input) return;
    if (delivery_.high_priority && !raised_) {
      raised_ = true;
      raise_priority();
    }
    const auto now = Clock::now();
    time_frames(s, now);
    const std::size_t before = held_.size();
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      if (data != nullptr) {
        const auto* b = static_cast<const std::byte*>(data);
        held_.insert(held_.end(), b, b + bytes);
      } else {
        held_.insert(held_.end(), bytes, std::byte{0});  // a hole: silence, so later frames keep their time
      }
      pa_stream_drop(s);
    }
    const std::size_t fresh = held_.size() - before;
    if (fresh == 0) return;
    frames_read_ += fresh / frame_bytes_;
    // Until the server's first timing arrives, the newest frame is taken to have sounded just now.
    if (!clock_.known()) guess_.report(frames_read_, now, now);
    hand_on(block_bytes_ == 0 ? held_.size() : held_.size() / block_bytes_ * block_bytes_);
  }

  // Hands the first `bytes` held on to the callback.
  void hand_on(std::size_t bytes) {
    const std::size_t whole = bytes / frame_bytes_ * frame_bytes_;
    if (whole == 0) return;
    std::visit(
        [&]<class T>(const InputCallback<T>& callback) {
          thread_local std::vector<T> block;
          block.resize(whole / sizeof(T));
          std::memcpy(block.data(), held_.data(), block.size() * sizeof(T));
          const std::uint64_t first = frames_read_ - held_.size() / frame_bytes_;
          const auto sounded = (clock_.known() ? clock_ : guess_).time_of(first);
          if (callback && !block.empty()) callback(std::span<const T>(block), sounded);
        },
        input);
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  // The server's timing of the stream, taken as it reports it: when it made the report, the frame it was writing
  // into the stream had been in the source for `source_usec`. For a monitor that is when the sink mixed it, which
  // is when the game put it into the output; the sink's own latency (`sink_usec`, how much later its device plays
  // it) is left out. The picture is taken as the game draws it, not as a screen shows it, and a clip is watched
  // later on other devices: an output with 300 ms of latency (a Bluetooth headset) would put every sound that far
  // behind its picture. The server's own smoothing of these reports takes seconds to settle after a stream starts,
  // and holds its time from going back, which both put a new stream's frames tens of milliseconds off; the raw
  // reports, a few every second, are made into one line by the frame clock instead.
  void time_frames(pa_stream* s, Clock::time_point now) {
    const pa_timing_info* t = pa_stream_get_timing_info(s);
    if (t != nullptr && t->write_index_corrupt == 0 && t->write_index >= 0) {
      const auto stamp = std::chrono::seconds(t->timestamp.tv_sec) + std::chrono::microseconds(t->timestamp.tv_usec);
      if (stamp != last_timing_) {
        last_timing_ = stamp;
        const auto made = report_made(
            std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(stamp)),
            std::chrono::system_clock::now(), now);
        // Read promptly, a frame cannot have gone into the source long before it came.
        const auto age = std::min<Clock::duration>(
            std::chrono::microseconds(std::min<pa_usec_t>(t->source_usec, 1u << 30)), kMostAge);
        const auto written = static_cast<std::uint64_t>(t->write_index) / frame_bytes_;
        clock_.report(written, made - age, now);
      }
    }
    if (timing_op_ != nullptr && pa_operation_get_state(timing_op_) == PA_OPERATION_RUNNING) return;
    if (now - last_request_ < kTimingEvery) return;
    if (timing_op_ != nullptr) pa_operation_unref(timing_op_);
    timing_op_ = pa_stream_update_timing_info(s, nullptr, nullptr);
    last_request_ = now;
  }

  void write_to(pa_stream* s, std::size_t requested) {
    if (is_input) return;
    void* data = nullptr;
    std::size_t bytes = requested;
    if (pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr) return;
    bytes -= bytes % sample_size_;
    bool called = false, ok = true;
    std::visit(
        [&]<class T>(const OutputCallback<T>& callback) {
          if (!callback) return;
          called = true;
          ok = base::run_guarded("sound: a playing callback failed",
                                 [&] { callback(std::span<T>(static_cast<T*>(data), bytes / sizeof(T))); });
        },
        output);
    // The buffer taken from the library always goes back, as silence when nothing (or a failed callback) filled it.
    if (!called || !ok) std::memset(data, 0, bytes);
    pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
    if (!ok) failed_ = true;
  }

  std::shared_ptr<Connection> connection_;
  StreamErrorCallback error_;
  pa_stream* stream_ = nullptr;
  RecordDelivery delivery_;
  std::size_t sample_size_ = 4;
  std::atomic<bool> running_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> replaced_{false};  // set before failed_
  bool raised_ = false;              // only touched on the loop's thread
  std::size_t block_bytes_ = 0;     // what is handed on at once; 0: all there is
  std::vector<std::byte> held_;     // received, not yet handed on; only touched on the loop's thread
  std::uint64_t frames_read_ = 0;   // frames the server has sent, holes included
  std::size_t frame_bytes_ = 4;
  FrameClock clock_{48000};         // when each frame sounded, by the server's timing
  FrameClock guess_{48000};         // the same by arrival, until that timing is known
  std::chrono::microseconds last_timing_{};  // the stamp of the last timing report taken
  Clock::time_point last_request_{};
  pa_operation* timing_op_ = nullptr;
  // The default device this stream follows (see follow_default); only touched on the loop's thread once set.
  bool watching_ = false;
  bool watch_sink_ = false;
  std::string device_name_;
  std::vector<pa_operation*> info_ops_;  // server-info requests, each carrying this stream as its user data
};

class PulseDevice : public SoundDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> connection, bool output, std::string name, std::string record_from,
              pa_sample_spec layout, RecordDelivery delivery)
      : connection_(std::move(connection)),
        output_(output),
        name_(std::move(name)),
        record_from_(std::move(record_from)),
        layout_(layout),
        delivery_(delivery) {}

  // The device's rate and channels in 32-bit float: the server converts from whatever the device holds (24-bit,
  // 8-bit, big-endian), which no stream of ours could take as it is.
  base::Result<StreamConfig> default_config() override {
    return StreamConfig{layout_.rate, layout_.channels, SampleFormat::F32};
  }

  base::Result<std::unique_ptr<SoundStream>> build_input(const StreamConfig& config, AnyInputCallback data,
                                                         StreamErrorCallback error) override {
    auto stream = std::make_unique<PulseStream>(connection_, std::move(error), delivery_);
    stream->is_input = true;
    stream->input = std::move(data);
    // The stream asks for the server's timing itself (see time_frames), so no flag for it.
    const int flags = PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                      (delivery_.adjust_latency ? PA_STREAM_ADJUST_LATENCY : 0);
    VEL_TRYV(stream->open(config, [&](pa_stream* s, const pa_buffer_attr& attr) {
      return pa_stream_connect_record(s, record_from_.c_str(), &attr, static_cast<pa_stream_flags_t>(flags));
    }));
    stream->follow_default(output_, name_);
    return std::unique_ptr<SoundStream>(std::move(stream));
  }

  base::Result<std::unique_ptr<SoundStream>> build_output(const StreamConfig& config, AnyOutputCallback data,
                                                          StreamErrorCallback error) override {
    if (!output_) return base::fail("sound server: an input device does not play");
    auto stream = std::make_unique<PulseStream>(connection_, std::move(error));
    stream->output = std::move(data);
    VEL_TRYV(stream->open(config, [&](pa_stream* s, const pa_buffer_attr& attr) {
      return pa_stream_connect_playback(
          s, name_.c_str(), &attr, static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED),
          nullptr, nullptr);
    }));
    return std::unique_ptr<SoundStream>(std::move(stream));
  }

 private:
  std::shared_ptr<Connection> connection_;
  bool output_;
  std::string name_;
  std::string record_from_;  // the sink's monitor for an output device
  pa_sample_spec layout_;
  RecordDelivery delivery_;
};

struct Found {
  bool done = false;
  bool present = false;
  std::string name;
  std::string monitor;
  pa_sample_spec layout{};
};

class PulseHost : public SoundHost {
 public:
  explicit PulseHost(RecordDelivery delivery) : delivery_(delivery) {}
  base::Result<std::unique_ptr<SoundDevice>> default_output() override { return find(true); }
  base::Result<std::unique_ptr<SoundDevice>> default_input() override { return find(false); }

 private:
  // The default sink (recorded through its monitor) or the default source; null when the server has none.
  base::Result<std::unique_ptr<SoundDevice>> find(bool output) {
    VEL_TRY(auto connection, Connection::open());
    return find_named(connection, output);
  }

  base::Result<std::unique_ptr<SoundDevice>> find_named(const std::shared_ptr<Connection>& connection, bool output) {
    Found found;
    bool ok = connection->run([&]() -> pa_operation* {
      if (output) {
        return pa_context_get_sink_info_by_name(
            connection->context(), "@DEFAULT_SINK@",
            [](pa_context*, const pa_sink_info* info, int eol, void* out) {
              auto* f = static_cast<Found*>(out);
              if (eol != 0 || info == nullptr) return;
              f->present = true;
              f->name = info->name;
              f->monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
              f->layout = info->sample_spec;
            },
            &found);
      }
      return pa_context_get_source_info_by_name(
          connection->context(), "@DEFAULT_SOURCE@",
          [](pa_context*, const pa_source_info* info, int eol, void* out) {
            auto* f = static_cast<Found*>(out);
            if (eol != 0 || info == nullptr) return;
            // With no input device the server names a sink's monitor as its default source: recording it as the
            // microphone would record the speakers a second time.
            if (info->monitor_of_sink != PA_INVALID_INDEX) return;
            f->present = true;
            f->name = info->name;
            f->monitor = info->name;
            f->layout = info->sample_spec;
          },
          &found);
    });
    if (!ok) return base::fail("sound server: no answer");
    if (!found.present || found.monitor.empty()) return std::unique_ptr<SoundDevice>();
    return std::unique_ptr<SoundDevice>(
        std::make_unique<PulseDevice>(connection, output, found.name, found.monitor, found.layout, delivery_));
  }

  RecordDelivery delivery_;
};

}  // namespace

RecordDelivery record_delivery() {
  return RecordDelivery{std::chrono::milliseconds(20), std::chrono::milliseconds(50), true, true};
}

std::uint32_t fragment_bytes(std::chrono::microseconds length, std::uint32_t rate, std::uint16_t channels,
                             std::uint32_t sample_bytes) {
  const std::uint64_t frames =
      std::max<std::uint64_t>(static_cast<std::uint64_t>(length.count()) * rate / 1000000, 1);
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(frames * channels * sample_bytes, std::numeric_limits<std::uint32_t>::max() / 2));
}

std::shared_ptr<SoundHost> pulse_host() { return pulse_host(record_delivery()); }

std::shared_ptr<SoundHost> pulse_host(const RecordDelivery& delivery) { return std::make_shared<PulseHost>(delivery); }

}  // namespace platform
