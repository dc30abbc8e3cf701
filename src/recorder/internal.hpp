#pragma once
// The recorder's state and the steps of capture, supervision, saving and sessions: for the module itself and its
// tests. Other modules use recorder/recorder.hpp.
//
// Locks, in the order they may be taken:
//   Shared::start_mu (one start at a time) -> Shared::mu (the recorder state `Inner`) -> the stderr tail's lock;
//   Shared::mu -> the menu-bar state (status publication) and -> the settings store (a manual save's cue).
//   Recorder::hotkeys_mu is held only to copy or replace the two slots and never together with Shared::mu.
//   SessionParts::mu (the copying of one long recording's parts) is never held together with Shared::mu.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "platform/screen.hpp"
#include "recorder/recorder.hpp"
#include "recorder_settings/recorder_settings.hpp"
#include "shell/app.hpp"
#include "watermark/watermark.hpp"

namespace recorder {

// The last non-blank line the current capture encoder wrote to its error output.
struct StderrTail {
  std::mutex mu;
  std::string line;
};

// How far the copying of a long recording's parts has come. The supervision copies without the recorder lock, and
// the finish or the exit may take the recording over meanwhile: every copy of one recording holds `mu`, so parts
// are never copied twice nor numbered twice.
struct SessionParts {
  std::mutex mu;
  WallTime last_copied;  // modification time of the last segment copied in
  std::uint32_t count = 0;
};

// An open long recording.
struct Session {
  std::string stamp;                   // local time stamp when it opened ("%Y-%m-%d_%H-%M-%S")
  std::filesystem::path folder;        // sessions/<stamp>
  Clock::time_point start_instant;     // monotonic, for "sessionSeconds"
  WallTime start_time;                 // wall clock when it opened
  std::optional<watermark::Corner> watermark_corner;
  std::shared_ptr<SessionParts> parts;  // shared by every copy of this value

  // A recording opened now, copying segments modified after `start_time`.
  static Session open(std::string stamp, std::filesystem::path folder, WallTime start_time,
                      std::optional<watermark::Corner> corner);
};

// The recorder state, guarded by Shared::mu.
struct Inner {
  std::optional<std::uint64_t> free_bytes;
  std::vector<Clock::time_point> restarts;
  std::unique_ptr<audio::AudioCapture> sound;
  std::optional<std::string> error;
  std::optional<Session> session;
  // The capture encoder; held means recording. It owns the encoder's input pipe (the quit key goes there).
  std::optional<base::Child> child;
  std::optional<Clock::time_point> started;
  std::optional<Clock::time_point> last_spawn;
  std::optional<WallTime> last_spawn_wall;  // the same instant on the wall clock, which segment files are dated by
  std::shared_ptr<StderrTail> stderr_tail = std::make_shared<StderrTail>();
  std::optional<std::string> encoder;
  std::uint64_t clip_seconds = 0;
  std::uint64_t extra_seconds = 0;
  std::uint64_t generation = 0;
  bool saving = false;
  // Saves and long-recording finishes still reading the buffer; a new recording empties it only once none is left.
  std::uint32_t buffer_readers = 0;
  bool hotkey_unavailable = false;
  bool session_hotkey_unavailable = false;
  bool session_saving = false;
  bool webcam = false;
  std::optional<watermark::Corner> watermark_corner;
};

// When a join of parts is ended: once it has made no progress (its output has not grown and it has read nothing
// more) for `stall`. Its whole time is not bounded, so a long recording on a slow disk (a stick, a network share)
// is still joined, however long the copy takes while it moves.
struct JoinLimits {
  std::chrono::milliseconds stall{60000};
  std::chrono::milliseconds check{1000};  // how often its progress is looked at
};

// Timings and probes of the supervision, replaceable so tests run in milliseconds.
struct Timings {
  std::chrono::milliseconds pass{1000};             // one supervision pass
  unsigned measure_every = 5;                       // free space measured on every n-th pass
  std::chrono::milliseconds stall{10000};           // no new segment for longer than this: stuck
  std::chrono::milliseconds lag{5000};              // footage this much further behind the clock than at best: stuck
  std::chrono::milliseconds quit_deadline{3000};    // after "q", the encoder is killed past this
  std::chrono::milliseconds quit_poll{50};
  std::chrono::milliseconds restart_window{120000};  // more than 2 restarts within it: "captureFailed"
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space = platform::free_space;
  // Screen-capture permission for a source; the platform's check by default.
  std::function<bool(platform::ScreenSource)> permission = platform::screen_permission;
  JoinLimits join;
};

// The one lock around the recorder state, shared with the supervision and session threads.
struct Shared {
  Shared() = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  // The supervision holds this object too, so it may be the one to end it: it is then let go, never joined.
  ~Shared() {
    if (supervisor.joinable()) supervisor.detach();
  }
  std::mutex mu;  // guards `inner`
  Inner inner;
  std::condition_variable wake;  // with `mu`: the recording stopped or changed, the supervision looks at once
  std::condition_variable buffer_free;  // with `mu`: `buffer_readers` went down
  std::mutex start_mu;           // one start at a time; taken before `mu`
  std::thread supervisor;        // the supervision of the latest recording; guarded by `start_mu`
  Timings timings;               // fixed before the first start; read without a lock
};

// Fixed for one recording; every restart reuses it.
struct CaptureConfig {
  std::optional<MonitorInfo> monitor;
  std::optional<std::filesystem::path> watermark_image;
  std::string encoder;
  std::uint64_t segment_wrap = 0;
  std::uint32_t fps = 60;
  std::uint32_t height = 0;  // target height; 0 keeps the display's
  bool game_audio = false;
  bool microphone = false;
  bool call_voices = false;
  bool capture_cursor = true;
  recorder_settings::Quality quality = recorder_settings::Quality::High;
  watermark::Corner watermark_place = watermark::Corner::MiddleLeft;
  platform::ScreenSource source = platform::ScreenSource::X11Grab;  // where the picture comes from
  std::int32_t origin_x = 0;  // where `monitor` sits on the X screen
  std::int32_t origin_y = 0;
};

// A buffer segment: its path, modification time and size.
struct Segment {
  std::filesystem::path path;
  WallTime modified;
  std::uintmax_t size = 0;
  bool operator==(const Segment&) const = default;
};

// --- the encoder program ---

// Set when an NVIDIA driver is too old for the hardware encoder; nothing sets it on this platform.
extern std::atomic<bool> NVIDIA_DRIVER_OLD;

// The capture's rate in kbit/s for its output size, frame rate and quality.
std::uint32_t capture_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                              recorder_settings::Quality quality);

// --- capture ---

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t index = 0;  // capture index
};
OutputSize output_size(const CaptureConfig& config);
// The display a recording captures, with its place on the X screen: the one the settings name, else the primary
// one, else the first listed; none when no display is listed.
struct ChosenMonitor {
  MonitorInfo monitor;
  std::int32_t x = 0;
  std::int32_t y = 0;
};
std::optional<ChosenMonitor> choose_monitor(const platform::DisplayList& listed,
                                            const recorder_settings::RecorderSettings& settings);

// The seconds an automatic clip may reach back past the clip length: the buffer keeps them too.
std::uint64_t extra_seconds(const recorder_settings::RecorderSettings& settings);

// The capture's configuration for one start, from the settings and what the start found.
CaptureConfig capture_config(const recorder_settings::RecorderSettings& settings, std::string encoder,
                             platform::ScreenSource source, const std::optional<ChosenMonitor>& monitor,
                             std::optional<std::filesystem::path> watermark_image);

// The encoder's whole argument list for a capture into `buffer`, its segment numbers starting at `first_segment`.
// `picture_origin`, where given, is the screen input's clock at the instant the sound's frame 0 sounded: the
// picture's stamps are then kept as the input gives them, less that reading, so both count from that instant.
std::vector<std::string> capture_args(const std::filesystem::path& buffer, const CaptureConfig& config,
                                      const audio::AudioCapture* sound, std::uint64_t first_segment = 0,
                                      std::optional<std::chrono::microseconds> picture_origin = std::nullopt);

// Starts the capture encoder into the locked state, its ring going on after the newest segment already in `buffer`
// (a new recording has emptied it). "ffmpegMissing" when it cannot start.
base::Status spawn_capture(const std::filesystem::path& buffer, const CaptureConfig& config, Inner& state);
// Quit key, up to the quit deadline, then kill; the sound capture is released. Lock held by the caller.
void stop_child(Inner& state, const Timings& timings);

// --- supervision and status ---

// How far one encoder run's footage has fallen behind the wall clock since its best moment, from its finished
// segments. A segment closes when the encoder writes the next one, so its modification time less its last stamp is
// the encoder's delay plus a constant of the run. A grab held back by a slow encoder stamps its frame with the
// instant it was due, not the one it was taken at: while the picture falls behind, that difference grows.
class FootageLag {
 public:
  // Takes a segment of the run that closed at `closed` with `last` as its last stamp (90 kHz, 33 bits) and answers
  // the lag. A segment whose stamps do not go on past the last one seen tells nothing of the pace and is passed over.
  std::optional<std::chrono::milliseconds> observe(WallTime closed, std::uint64_t last);
  // Looks at the newest finished segment in `listed` (oldest first) once it is one closed after `spawned`, the
  // run's start; answers the lag known so far. A new run begins anew.
  std::optional<std::chrono::milliseconds> update(const std::vector<Segment>& listed, std::optional<WallTime> spawned);

 private:
  std::optional<WallTime> run_;
  std::filesystem::path seen_;
  WallTime seen_closed_{};
  std::optional<std::uint64_t> last_;  // the last stamp taken, 33 bits
  std::int64_t ticks_ = 0;            // stamps gone by since the first segment taken, unwrapped
  WallTime first_closed_{};
  std::optional<std::chrono::microseconds> least_;  // the least offset seen
  std::optional<std::chrono::milliseconds> lag_;
};

// When the encoder last wrote anything into the buffer, on the monotonic clock: a segment made, grown or written
// again since the last look. The segments' own dates cannot tell: the wall clock may be stepped back (a time
// correction), and a segment dated ahead of it is no sign of a stuck encoder.
class FootageProgress {
 public:
  // Takes the buffer's listing as seen at `now`; answers the last instant it was seen to change.
  Clock::time_point update(const std::vector<Segment>& listed, Clock::time_point now);

 private:
  std::vector<Segment> seen_;
  Clock::time_point changed_{};
};

Status status_of(const Inner& state);
// With the lock held: emits "recorder://status" and shows the state on the menu-bar icon.
void publish(shell::App& app, const Inner& state);
std::optional<std::uint64_t> free_bytes(shell::App& app);
// The supervision thread of one recording.
void watch(shell::App& app, std::shared_ptr<Shared> shared, std::uint64_t generation, CaptureConfig config,
           std::filesystem::path buffer);

// --- folders ---

// A folder of ours in the local data folder ("buffer", "sessions"), made when missing: only a real folder at its
// name is answered; a link or anything else there is refused with the system's text.
base::Result<std::filesystem::path> own_dir(shell::App& app, const std::string& name);
// Empties the buffer for a new recording by making its folder anew, private to us (0700). Segment files and the
// concat list of ours are removed; anything else found at the name or in the folder is set aside under a new name
// beside it (with a diagnostic line), never deleted and never written into.
base::Result<std::filesystem::path> fresh_buffer(shell::App& app);
// Removes the private output folders of joins that a kill or crash interrupted, left in the clips folder, with the
// clip or poster such a child writes there; one that holds anything else is set aside under a new name beside it
// (with a diagnostic line), never emptied.
void sweep_join_leftovers(const std::filesystem::path& clips);
// Whether a name is one the recorder gives a buffer segment ("seg_" digits ".ts"), a part ("part_" digits ".ts").
bool segment_name(std::string_view name);
bool part_name_of_ours(std::string_view name);

// --- rolling buffer ---

// The segment files (".ts") of a folder, oldest first by modification time: regular files only, so a link or pipe
// planted among them is never read nor handed to a join.
std::vector<Segment> segments(const std::filesystem::path& folder);
// Where a capture writing into `folder` goes on so the ring continues after its newest "seg_NNN.ts" (which then
// stays until it is the oldest): the number after it, modulo `wrap`; 0 for a folder without segments.
std::uint64_t next_segment_number(const std::filesystem::path& folder, std::uint64_t wrap);

// Returns when the newest segment of `folder` changed, or after `limit` (polling every `poll`).
void wait_for_segment_close(const std::filesystem::path& folder,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(2600),
                            std::chrono::milliseconds poll = std::chrono::milliseconds(100));
// The concat list of the parts, one "file '<path>'" line each, followed by a "duration <seconds>" line where
// `durations` gives the part one and an "outpoint <seconds>" line where `outpoints` does; "saveFailed" for a path
// with a line break.
base::Result<std::string> concat_list(const std::vector<std::filesystem::path>& parts,
                                      const std::vector<std::optional<std::chrono::microseconds>>& durations = {},
                                      const std::vector<std::optional<std::chrono::microseconds>>& outpoints = {});

// The presentation stamps of an MPEG-TS part (90 kHz, 33 bits) as its encoder wrote them: the earliest start of its
// streams and the latest stamp near its end. Either is missing when the part does not show it.
struct PartTimes {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;
  // Set for a part cut short inside a frame (its encoder killed while writing): the decode stamp from which the
  // part is left out, on the part's own clock (it runs on past the 33-bit wrap within a part), and how long the
  // part lasts up to the end of its last whole frame, in ticks from `first`.
  std::optional<std::uint64_t> outpoint;
  std::optional<std::uint64_t> kept;
};
// How a part is read; tests count the bytes through it.
using PartRead = std::function<ssize_t(int fd, void* buf, std::size_t size, off_t offset)>;
// Reads the part's head up to its streams' first stamps and one window at its end (`part_tail_window`), never more.
PartTimes part_times(const std::filesystem::path& part, const PartRead& read = {});
// The bytes at the end of a part of `size` bytes looked at for its last stamps and a frame cut short.
std::uint64_t part_tail_window(std::uint64_t size);
// How long each part lasts in the joined picture, taken from where the next part begins on the same encoder clock;
// up to its last whole frame for a part cut short; none where the next part does not continue that clock (an
// encoder restart, an unreadable part) and for the last.
std::vector<std::optional<std::chrono::microseconds>> part_durations(const std::vector<PartTimes>& times);
// Where the join leaves each part (none for a whole one): in seconds of the part's own clock.
std::vector<std::optional<std::chrono::microseconds>> part_outpoints(const std::vector<PartTimes>& times);
// Joins the parts into `output` by stream copy, the list written in `folder`. "saveFailed" on any failure, and when
// the join makes no progress for the stall limit of `limits` (it is then ended).
base::Status concat(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& parts,
                    const std::filesystem::path& output, const JoinLimits& limits = {});
// Ends every join still running and refuses new ones: at exit, so no encoder of ours outlives the program. It only
// signals them (each join reaps its own), so it never waits for one stuck in disk I/O.
void end_joins();
// Lets joins run (again): a new recorder state is made.
void open_joins();
// The join limits of the running recorder (the defaults where it has none).
JoinLimits join_limits(shell::App& app);
// Creates the first free name of "<stem>.mp4", "<stem>_2.mp4", "<stem>_3.mp4", ... in `dir` exclusively, so two
// saves never write to one file; answers the reserved path.
base::Result<std::filesystem::path> reserve_clip_path(const std::filesystem::path& dir, const std::string& stem);

// The segments of a manual clip of `clip_seconds`: the newest finished ones (the list without its newest entry).
std::vector<Segment> pick_manual(std::vector<Segment> listed, std::uint64_t clip_seconds);
// The finished segments overlapping an automatic clip's window [start, end], reaching back at least `clip_seconds`
// and at most `clip_seconds + extra_seconds` before its end.
std::vector<Segment> pick_auto(std::vector<Segment> listed, WallTime start, WallTime end, std::uint64_t clip_seconds,
                               std::uint64_t extra_seconds);

// A manual clip of the newest `clip_seconds` of the buffer.
base::Result<ClipFile> join_segments(shell::App& app, std::uint64_t clip_seconds,
                                     std::optional<watermark::Corner> corner, std::optional<std::string> title);
// --- sessions ---

// Copies the buffer's finished segments (and the newest one too when asked) into the session folder. Takes the
// recording's `parts` lock; never called with the recorder lock held by the supervision (it may take long).
void copy_session_parts(const std::filesystem::path& buffer, const Session& session, bool include_newest);
// Takes the open long recording out of the locked state for its finish: marks it saving and counts the finish as a
// reader of the buffer until its last copy is done. None when no recording is open.
std::optional<Session> take_session(Inner& state);
// Joins a session taken by take_session into one clip; clears `session_saving` at the end.
void finish_session(shell::App& app, const std::shared_ptr<Shared>& shared, Session session, bool wait);
// Runs finish_session on a thread of its own, so the caller (a command, the supervision, a stop) never waits for the
// join; where no thread can start, it runs here rather than lose the session.
void finish_session_apart(shell::App& app, const std::shared_ptr<Shared>& shared, Session session, bool wait);
// Joins the parts of a session folder into a session clip and removes the folder.
base::Result<ClipFile> join_session_dir(shell::App& app, const std::filesystem::path& folder,
                                        const std::string& stamp, std::optional<WallTime> start,
                                        WatermarkState watermark);
// The name of a part file: "part_000001.ts".
std::string part_name(std::uint32_t n);

// --- hotkeys ---

// Unregisters both hotkeys and empties their slots.
void unregister_hotkeys(shell::App& app);
// Registers the save and session keys; answers the slots (empty where a key could not be registered).
HotkeySlots register_keys(shell::App& app, const std::string& save, const std::string& session);
}  // namespace recorder
