/*
 * Reads and writes webcam modes and devices as JSON, and provides preview control that never finds
 * a webcam. stop_preview takes any stored process out of the shared WebcamPreview under its mutex.
 * recorder_webcam_preview always calls stop_preview first, then decides success.
 */
#include "webcam/webcam.hpp"

#include "base/json.hpp"

namespace webcam {

// Completes the type declared in the header, so the shared_ptr in WebcamPreview can be moved and
// released here.
struct PreviewProcess {};

base::Result<WebcamMode> read_mode(const nlohmann::json& v) {
  VEL_TRY(auto rec, base::json::Record::open(v, {"width", "height", "fps", "format"}, "struct WebcamMode"));
  WebcamMode m;
  VEL_TRY(m.width, rec.required("width", base::json::read_u32));
  VEL_TRY(m.height, rec.required("height", base::json::read_u32));
  VEL_TRY(m.fps, rec.required("fps", base::json::read_f64));
  VEL_TRY(m.format, rec.required("format", base::json::read_string));
  return m;
}

nlohmann::ordered_json to_json(const WebcamMode& m) {
  nlohmann::ordered_json j;
  j["width"] = m.width;
  j["height"] = m.height;
  j["fps"] = m.fps;
  j["format"] = m.format;
  return j;
}

nlohmann::ordered_json to_json(const WebcamDevice& d) {
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["modes"] = nlohmann::ordered_json::array();
  for (const auto& m : d.modes) j["modes"].push_back(to_json(m));
  return j;
}

std::vector<WebcamDevice> recorder_webcams(shell::App&) { return {}; }

void stop_preview(shell::App& app) {
  auto& preview = app.state<WebcamPreview>();
  std::shared_ptr<PreviewProcess> taken;
  {
    std::lock_guard lock(preview.mu);
    // The process is moved out under the lock and released after it, once the lock_guard's scope
    // has closed.
    taken = std::move(preview.process);
  }
  // Nothing is ever stored here on this platform, so there is no process to end.
}

base::Status recorder_webcam_preview(shell::App& app, WebcamPreview& preview, bool on) {
  stop_preview(app);
  // Turning off always succeeds. Turning on succeeds only when recording_webcam is set and reports
  // the running recording captures a webcam.
  if (!on || (preview.recording_webcam && preview.recording_webcam(app))) return {};
  return base::fail("webcamUnavailable");
}

bool present(const std::filesystem::path&, const std::string&) { return false; }

}  // namespace webcam
