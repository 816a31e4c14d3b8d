// Drawn from the app mark's geometry (app-icon.svg, 64 units) at half scale,
// with 8 x 8 samples per pixel for smooth edges.
#include "config/window_icon.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quorvel::config {
namespace {

constexpr int kSize = 32;
constexpr int kSamples = 8;

// Inside a rectangle with rounded corners of radius r.
bool in_rounded_rect(double x, double y, double left, double top, double w, double h, double r) {
  if (x < left || y < top || x > left + w || y > top + h) return false;
  double cx = std::clamp(x, left + r, left + w - r);
  double cy = std::clamp(y, top + r, top + h - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

// Within `half_width` of the segment (x1,y1)-(x2,y2): a stroke with round caps.
bool on_segment(double x, double y, double x1, double y1, double x2, double y2, double half_width) {
  double dx = x2 - x1, dy = y2 - y1;
  double t = std::clamp(((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  double px = x1 + t * dx - x, py = y1 + t * dy - y;
  return px * px + py * py <= half_width * half_width;
}

bool is_white(double x, double y) {
  // The screen: a 36 x 24 outline at (14,16), corner 3, stroke 4 (here halved).
  bool outer = in_rounded_rect(x, y, 6, 7, 20, 14, 2.5);
  bool inner = in_rounded_rect(x, y, 8, 9, 16, 10, 0.5);
  if (outer && !inner) return true;
  if (on_segment(x, y, 16, 20, 16, 24, 1)) return true;   // the stand
  if (on_segment(x, y, 11, 25, 21, 25, 1)) return true;   // its foot
  return (x - 16) * (x - 16) + (y - 14) * (y - 14) <= 4;  // the dot
}

}  // namespace

shell::WindowIcon app_mark(std::uint32_t size) {
  // The geometry above is in pixels of the 32-pixel mark.
  const double scale = double(kSize) / size;
  shell::WindowIcon icon;
  icon.width = size;
  icon.height = size;
  icon.rgba.resize(std::size_t{size} * size * 4);
  const double green[3] = {0x22, 0xc5, 0x5e};
  const int n = static_cast<int>(size);
  for (int py = 0; py < n; ++py) {
    for (int px = 0; px < n; ++px) {
      int covered = 0, white = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          double x = (px + (sx + 0.5) / kSamples) * scale;
          double y = (py + (sy + 0.5) / kSamples) * scale;
          if (!in_rounded_rect(x, y, 0, 0, kSize, kSize, 7)) continue;
          ++covered;
          if (is_white(x, y)) ++white;
        }
      }
      auto* out = &icon.rgba[static_cast<std::size_t>(py * n + px) * 4];
      if (covered == 0) continue;  // stays fully transparent
      double w = double(white) / covered;
      for (int c = 0; c < 3; ++c) out[c] = std::uint8_t(std::lround(green[c] * (1 - w) + 255 * w));
      out[3] = std::uint8_t(std::lround(255.0 * covered / (kSamples * kSamples)));
    }
  }
  return icon;
}

shell::WindowIcon window_icon() { return app_mark(kSize); }

}  // namespace quorvel::config
