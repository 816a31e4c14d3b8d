// Where the user's application data lives: the folder that each program
// joins its own identifier to.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace quorvel::platform {

// Windows: the roaming application-data known folder. Linux: $XDG_DATA_HOME,
// else ~/.local/share (an environment folder counts only when absolute, as
// the XDG rules ask). "unknown path" when the system cannot give it. Nothing
// is created.
Result<std::filesystem::path> user_data_dir();

}  // namespace quorvel::platform
