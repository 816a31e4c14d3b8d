/*
 * Finds the FFmpeg executable by trying, in order, the QUORVEL_FFMPEG variable, this OS's names
 * beside the running program, then the source folder's binaries/ when the build names one; the
 * first path that exists and is not a directory wins.
 */
#include "recorder/ffmpeg/locate.hpp"

#include <cstdlib>
#include <filesystem>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "recorder/ffmpeg/os_capture.hpp"

#ifndef QUORVEL_DEV_SOURCE_DIR
// Empty unless the build passes a folder, which makes the source-folder step skip itself.
#define QUORVEL_DEV_SOURCE_DIR ""
#endif

namespace quorvel::recorder {

namespace {

// Metadata readable (links followed) and not a directory.
bool is_regular_file(const std::string& path) {
  std::error_code ec;
  const auto type = std::filesystem::status(path, ec).type();
  return !ec && type != std::filesystem::file_type::not_found &&
         type != std::filesystem::file_type::directory;
}

}  // namespace

Result<std::string> find_ffmpeg() {
  // A set variable settles the search: an invalid-UTF-8 value is ignored, but a valid one that
  // names no file fails here rather than falling through to the other places.
  if (const char* raw = std::getenv("QUORVEL_FFMPEG"); raw && text::is_valid_utf8(raw)) {
    std::string value = text::trim_white_space(raw);
    if (is_regular_file(value)) return value;
    return err("QUORVEL_FFMPEG is set but not a file: " + value);
  }
  if (auto exe = platform::current_executable()) {
    auto dir = std::filesystem::path(*exe).parent_path();
    if (!dir.empty()) {
      for (const std::string& name : ffmpeg_names_beside_program()) {
        auto candidate = (dir / name).string();
        if (is_regular_file(candidate)) return candidate;
      }
    }
  }
  if (*QUORVEL_DEV_SOURCE_DIR) {
    auto candidate =
        (std::filesystem::path(QUORVEL_DEV_SOURCE_DIR) / "binaries" / ffmpeg_name_in_sources())
            .string();
    if (is_regular_file(candidate)) return candidate;
  }
  return err(
      "Screen recording could not start because a required component is missing. Reinstall "
      "Quorvel or contact your administrator.");
}

}  // namespace quorvel::recorder
