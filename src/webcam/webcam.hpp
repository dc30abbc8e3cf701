#pragma once
// Webcam listing and preview; this platform finds no webcam.
#include <mutex>

namespace webcam {

struct WebcamPreview {
  std::mutex mu;
};

}  // namespace webcam
