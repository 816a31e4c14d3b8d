// Whether a raw Matroska segment holds anything worth keeping.
#pragma once

#include <filesystem>

namespace quorvel::recorder {

enum class FrameCheck {
  HoldsFrame,  // at least one whole block (a frame that ends inside the file)
  NoFrame,     // read, and none: also when its structure breaks off before one
  Unreadable,  // not opened, or a read failed: nothing is known, so it is kept
};

// Reads only the elements before the first block, so a large segment costs a
// few small reads.
FrameCheck matroska_holds_frame(const std::filesystem::path& file);

}  // namespace quorvel::recorder
