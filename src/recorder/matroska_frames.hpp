// Whether a raw Matroska segment holds anything worth keeping.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::recorder {

// True when the file holds at least one whole block (a frame that ends
// inside the file); false when it holds none, also when its structure breaks
// off before one; none when it cannot be read. Reads only the elements before
// the first block, so a large segment costs a few small reads.
std::optional<bool> matroska_holds_frame(const std::filesystem::path& file);

}  // namespace quorvel::recorder
