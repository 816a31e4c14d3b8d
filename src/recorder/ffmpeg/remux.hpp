// A finished Matroska segment copied into an MP4 with its index in front.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace quorvel::recorder {

// Fails when `target` exists: the MP4 is always a file FFmpeg made anew.
Status remux_to_mp4(const std::string& ffmpeg, const std::string& source, const std::string& target,
                    bool tolerant);
// Plain first; on failure once more tolerating broken timestamps. A file
// already at `mp4` is removed first: it lies in the program's own folder,
// where only an earlier remux can have left it.
Status remux_segment(const std::string& ffmpeg, const std::filesystem::path& mkv,
                     const std::filesystem::path& mp4);

}  // namespace quorvel::recorder
