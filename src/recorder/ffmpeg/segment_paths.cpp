/*
 * Builds a recording's temporary segment file names from its session number and segment index; the
 * mkv and mp4 names of one index differ only in extension, and FFmpeg's %03d pattern produces the
 * same names as segment_mkv_path.
 */
#include "recorder/ffmpeg/segment_paths.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/temp_dir.hpp"

namespace quorvel::recorder {

// Converts digit by digit because std::to_string has no unsigned __int128 overload; 1234 yields
// 4,3,2,1, then is reversed.
std::string millis_text(Millis value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

namespace {

std::filesystem::path segment_path(std::uint64_t session_ms, std::uint32_t index,
                                   const char* extension) {
  char index_text[16];
  // Indices above 999 just take more digits, as FFmpeg's %03d does, and the buffer holds any
  // 32-bit value.
  std::snprintf(index_text, sizeof index_text, "%03u", index);
  return platform::own_temp_dir_path() /
         ("quorvel-" + std::to_string(session_ms) + "-" + index_text + extension);
}

}  // namespace

std::filesystem::path segment_mkv_path(std::uint64_t session_ms, std::uint32_t index) {
  return segment_path(session_ms, index, ".mkv");
}

std::filesystem::path segment_mp4_path(std::uint64_t session_ms, std::uint32_t index) {
  return segment_path(session_ms, index, ".mp4");
}

Result<std::filesystem::path> segment_output_pattern(std::uint64_t session_ms) {
  auto dir = platform::own_temp_dir();
  if (!dir) return std::move(dir).take_error();
  return *dir / ("quorvel-" + std::to_string(session_ms) + "-%03d.mkv");
}

}  // namespace quorvel::recorder
