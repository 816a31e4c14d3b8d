// The default window icon: the app mark as 32 x 32 RGBA pixels.
#pragma once

#include <cstdint>

#include "shell/context.hpp"

namespace quorvel::config {

shell::WindowIcon window_icon();

// The app mark drawn at `size` x `size` pixels: the window icon at 32, and
// the executable's icon images at their sizes.
shell::WindowIcon app_mark(std::uint32_t size);

}  // namespace quorvel::config
