// Where the FFmpeg executable is.
#pragma once

#include <string>

#include "common/result.hpp"

namespace quorvel::recorder {

// QUORVEL_FFMPEG, then beside the program, then the source folder's
// binaries/; else the missing-component text.
Result<std::string> find_ffmpeg();

}  // namespace quorvel::recorder
