// Where the FFmpeg executable is.
#pragma once

#include <string>

#include "common/result.hpp"

namespace quorvel::recorder {

// The build's target name in the name of the FFmpeg shipped beside the program.
inline constexpr const char* kTargetTriple = "x86_64-unknown-linux-gnu";

// QUORVEL_FFMPEG, then beside the program, then the source folder's
// binaries/; else the missing-component text.
Result<std::string> find_ffmpeg();

}  // namespace quorvel::recorder
