// Names of a recording's temporary segment files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "common/unix_millis.hpp"

namespace quorvel::recorder {

// Unix milliseconds and spans of them; 128 bits so that any value the page
// sends plus segment offsets cannot overflow.
using Millis = unsigned __int128;

std::string millis_text(Millis value);

// <own temp>/quorvel-<session_ms>-<index, at least three digits>.mkv / .mp4,
// in the program's own folder (platform/temp_dir.hpp).
std::filesystem::path segment_mkv_path(std::uint64_t session_ms, std::uint32_t index);
std::filesystem::path segment_mp4_path(std::uint64_t session_ms, std::uint32_t index);
// FFmpeg's output pattern for the same names, once the program's folder is
// its own; else the folder's error.
Result<std::filesystem::path> segment_output_pattern(std::uint64_t session_ms);

}  // namespace quorvel::recorder
