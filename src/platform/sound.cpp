#include "platform/sound.hpp"

#include <cmath>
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

namespace {

double seconds(CaptureTime::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr double kFollow = 1.0;   // seconds over which the origin follows the reports
constexpr double kFarOff = 0.05;  // a report this far off the line is not taken in ...
constexpr auto kFarFor = std::chrono::milliseconds(500);  // ... unless they stay that far off this long

}  // namespace

void FrameClock::report(std::uint64_t frame, CaptureTime at, CaptureTime now) {
  if (!started_) {
    started_ = true;
    reference_ = at;
    origin_ = -static_cast<double>(frame) / rate_;
    warm_since_ = last_ = now;
    averaged_ = 1;
    return;
  }
  const double measured = seconds(at - reference_) - static_cast<double>(frame) / rate_;
  const double step = now - last_ > CaptureTime::duration::zero() ? seconds(now - last_) : 0.0;
  if (std::abs(measured - origin_) > kFarOff) {
    if (!far_since_) far_since_ = now;
    if (now - *far_since_ < kFarFor) return;
    // Off for good: start again from here.
    origin_ = measured;
    far_since_.reset();
    warm_since_ = last_ = now;
    averaged_ = 1;
    return;
  }
  far_since_.reset();
  last_ = now;
  if (now - warm_since_ < std::chrono::seconds(1)) {
    origin_ += (measured - origin_) / static_cast<double>(++averaged_);
  } else {
    origin_ += (measured - origin_) * std::min(1.0, step / kFollow);
  }
}

CaptureTime FrameClock::time_of(std::uint64_t frame) const {
  if (!started_) return CaptureTime{};
  return reference_ + std::chrono::duration_cast<CaptureTime::duration>(
                          std::chrono::duration<double>(origin_ + static_cast<double>(frame) / rate_));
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
