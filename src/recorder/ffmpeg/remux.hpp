// A finished Matroska segment copied into an MP4 with its index in front.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace quorvel::recorder {

Status remux_to_mp4(const std::string& ffmpeg, const std::string& source, const std::string& target,
                    bool tolerant);
// Plain first; on failure once more tolerating broken timestamps.
Status remux_segment(const std::string& ffmpeg, const std::filesystem::path& mkv,
                     const std::filesystem::path& mp4);

}  // namespace quorvel::recorder
