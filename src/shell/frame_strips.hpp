// Thin, click-through, always-on-top strips of one colour on the desktop: the
// recording frame's windows. The body lives with the toolkit (shell/gtk);
// where the strips go is the caller's rule.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace quorvel::shell {

struct StripRect {
  int x = 0, y = 0, width = 0, height = 0;  // physical pixels
  bool operator==(const StripRect&) const = default;
};

struct StripColour {
  double red = 0, green = 0, blue = 0, opacity = 1;  // each 0 to 1
};

// Owns the strips it shows; they go when it is destroyed. Main thread.
class StripSet {
 public:
  virtual ~StripSet() = default;
};

// Whether this display can carry strips (it takes override-redirect windows
// with an input shape). Main thread.
bool strips_supported();

// Calls `changed` on the main thread whenever the displays change. Main thread.
void on_displays_changed(std::function<void()> changed);

// Main thread. Either every strip is shown or none is. The strips' window
// class (on Windows the registered class, under GTK the widget name) is
// `class_name`; without one no strip is made: "Recording frame class is
// missing.".
Result<std::unique_ptr<StripSet>> show_strips(std::string_view class_name,
                                              const std::vector<StripRect>& rects,
                                              StripColour colour);

}  // namespace quorvel::shell
