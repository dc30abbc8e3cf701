#pragma once
// Webcam listing and preview. This platform finds no webcam: the list is empty and a preview cannot start.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/app.hpp"

namespace webcam {

// One capture mode of a webcam; also the "mode" of the settings' webcam block.
struct WebcamMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double fps = 0;
  std::string format;  // pixel format, or "mjpeg"

  bool operator==(const WebcamMode&) const = default;
};

struct WebcamDevice {
  std::string id;
  std::string name;
  std::vector<WebcamMode> modes;
};

// The webcam chosen for a preview or a recording.
struct WebcamCapture {
  std::string device;
  WebcamMode mode;
};

// A running preview process; never made on this platform.
struct PreviewProcess;

// The preview's shared state: at most one preview process.
struct WebcamPreview {
  std::mutex mu;
  std::shared_ptr<PreviewProcess> process;
  // Whether the running recording captures a webcam; handed in at start-up by the recorder's owner (unset: never).
  std::function<bool(shell::App&)> recording_webcam;  // fixed at registration; read without a lock
};

// All four keys required (object or array in key order); other keys ignored.
base::Result<WebcamMode> read_mode(const nlohmann::json& v);
nlohmann::ordered_json to_json(const WebcamMode& m);
nlohmann::ordered_json to_json(const WebcamDevice& d);

std::vector<WebcamDevice> recorder_webcams(shell::App& app);
// Null (success), or "webcamUnavailable" when turning on.
base::Status recorder_webcam_preview(shell::App& app, WebcamPreview& preview, bool on);
void stop_preview(shell::App& app);
// Whether the encoder program lists the device; nothing is listed on this platform.
bool present(const std::filesystem::path& ffmpeg, const std::string& device);

}  // namespace webcam
