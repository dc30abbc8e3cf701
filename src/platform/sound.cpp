/*
 * Gives the short names of sample formats, and turns a device's scattered timing reports into one
 * steady frame timeline (FrameClock). It also turns a sound server's wall-clock report stamp into
 * a steady-clock moment, and keeps the process-wide sound host behind a mutex, created on first
 * use.
 */
#include "platform/sound.hpp"

#include <algorithm>
#include <mutex>

namespace platform {

namespace {

std::mutex host_mu;
std::shared_ptr<SoundHost> chosen_host;

}  // namespace

std::string_view format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
    case SampleFormat::I16: return "I16";
    case SampleFormat::U16: return "U16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::U8: return "U8";
    case SampleFormat::I8: return "I8";
    case SampleFormat::I24: return "I24";
    case SampleFormat::U32: return "U32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U64: return "U64";
    case SampleFormat::Other: break;
  }
  return "unknown";
}

void FrameClock::report(std::uint64_t frame, CaptureTime at, CaptureTime now) {
  if (!reference_) reference_ = at;
  // Each report gives its own estimate of when frame 0 sounded, in seconds from the first report.
  // At 48000 frames a second, frame 4800 reported 0.102 s after the reference gives 0.102 - 0.1 =
  // 0.002 s.
  const double origin =
      std::chrono::duration<double>(at - *reference_).count() - static_cast<double>(frame) / rate_;
  recent_.emplace_back(now, origin);
  while (now - recent_.front().first > std::chrono::seconds(1)) recent_.pop_front();
  sorting_.clear();
  for (const auto& r : recent_) sorting_.push_back(r.second);
  // With an even count this takes the upper of the two middle values: of four origins, the one at
  // index 2 after sorting.
  auto middle = sorting_.begin() + static_cast<std::ptrdiff_t>(sorting_.size() / 2);
  std::nth_element(sorting_.begin(), middle, sorting_.end());
  origin_ = *middle;
}

CaptureTime FrameClock::time_of(std::uint64_t frame) const {
  if (!reference_) return CaptureTime{};
  return *reference_ + std::chrono::duration_cast<CaptureTime::duration>(
                           std::chrono::duration<double>(origin_ + static_cast<double>(frame) / rate_));
}

CaptureTime report_made(std::chrono::system_clock::time_point stamp, std::chrono::system_clock::time_point wall_now,
                        CaptureTime now) {
  constexpr std::chrono::system_clock::duration kMostAgo = std::chrono::milliseconds(250);
  // A stamp 1 s in the future gives a negative age and clamps to 0; one 3 s old clamps to 250 ms.
  const auto ago = std::clamp<std::chrono::system_clock::duration>(wall_now - stamp, {}, kMostAgo);
  return now - std::chrono::duration_cast<CaptureTime::duration>(ago);
}

std::shared_ptr<SoundHost> sound_host() {
  std::lock_guard lock(host_mu);
  if (!chosen_host) chosen_host = pulse_host();
  return chosen_host;
}

void set_sound_host(std::shared_ptr<SoundHost> host) {
  std::lock_guard lock(host_mu);
  chosen_host = std::move(host);
}

}  // namespace platform
