// A configured window on a screen smaller than its configured size: on a
// 1366 x 768 screen at 200 % scaling the work area is 683 x 384 units, where
// 780 x 520 with a 720 x 480 minimum would open off screen and could not be
// shrunk to fit. Both the size and the minimum are cut to the work area, less
// the window manager's frame.
#pragma once

#include <algorithm>

#include "shell/context.hpp"

namespace quorvel::shell {

// `area_width` and `area_height` in the toolkit's units (logical pixels);
// an area that is not known (0 or less) leaves the window as configured.
// `frame_width` and `frame_height` are what the window manager's frame adds
// (borders, the title bar): the content gets the rest of the area.
inline WindowSettings fit_to_work_area(WindowSettings w, int area_width, int area_height,
                                       int frame_width = 0, int frame_height = 0) {
  if (area_width > 0) area_width = std::max(1, area_width - std::max(0, frame_width));
  if (area_height > 0) area_height = std::max(1, area_height - std::max(0, frame_height));
  if (area_width > 0) {
    w.width = std::min(w.width, area_width);
    if (w.min_width) w.min_width = std::min(*w.min_width, area_width);
  }
  if (area_height > 0) {
    w.height = std::min(w.height, area_height);
    if (w.min_height) w.min_height = std::min(*w.min_height, area_height);
  }
  return w;
}

}  // namespace quorvel::shell
