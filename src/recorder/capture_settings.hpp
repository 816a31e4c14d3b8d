// What the capture process is started with: the clamped preset.
#pragma once

#include <cstdint>

namespace quorvel::recorder {

inline constexpr double kMinFps = 1.0 / 600.0;  // one frame every ten minutes
inline constexpr double kMaxFps = 30.0;
// FFmpeg starts a new segment file after this long.
inline constexpr std::uint32_t SEGMENT_DURATION_SECONDS = 3600;

struct CaptureSettings {
  double fps = 5.0;
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t quality = 28;
};

}  // namespace quorvel::recorder
