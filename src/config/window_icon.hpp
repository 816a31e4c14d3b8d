// The default window icon: the app mark as 32 x 32 RGBA pixels.
#pragma once

#include "shell/context.hpp"

namespace quorvel::config {

shell::WindowIcon window_icon();

}  // namespace quorvel::config
