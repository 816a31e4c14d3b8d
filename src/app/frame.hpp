// The recording frame: thin click-through strips along the edges of every
// display, or one web-view window per display when the strips cannot be built.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/frame_strips.hpp"

namespace quorvel::app {

using shell::StripRect;

// 1 to 5 physical pixels, by the display's smaller half.
int frame_thickness(int width, int height);
// Top, bottom, left, right of one display, empty strips dropped.
std::vector<StripRect> frame_strips(int x, int y, int width, int height);

// Any thread.
void show_recording_indicator_with_app(const shell::AppHandle& app);
void show_recording_indicator(const shell::AppHandle& app);
void hide_recording_indicator(const shell::AppHandle& app);
void close_overlay_windows(const shell::AppHandle& app);

// Main thread.
Status build_frame_windows(const shell::AppHandle& app);
void destroy_frame_windows();
Status open_overlay_windows(const shell::AppHandle& app);

// The labels of the fallback frame windows, in the given order.
std::vector<std::string> frame_window_labels(const std::vector<std::string>& labels);

}  // namespace quorvel::app
