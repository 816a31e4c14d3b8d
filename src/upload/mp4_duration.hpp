// The playing time an MP4 file's movie header states.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quorvel::upload {

// Milliseconds from the "mvhd" box inside the top-level "moov" box; none when
// the file cannot be read, holds no movie header or states no duration.
std::optional<std::uint64_t> mp4_duration_ms(const std::filesystem::path& file);

}  // namespace quorvel::upload
