#include "platform/sound.hpp"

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
