// The one step that turns a finished Matroska segment into the MP4 that is
// queued, for the live hand-over and the recovery of left-over segments (the
// "remuxed" step of a segment's life, upload/hand_over.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace quorvel::recorder {

// Whether an MP4 holds a readable movie: a remux cut off leaves one that
// does not.
bool remuxed_whole(const std::filesystem::path& mp4);

Status flush_to_disk(const std::filesystem::path& file);

enum class RawSegment {
  Remuxed,  // `mp4` holds it and the Matroska file is gone
  NoFrame,  // it held no whole frame and is gone
};

// Segment `index` at `mkv` (a regular file of the user's own): when it holds
// a frame, remuxed into `mp4` (in the program's own folder; an older file of
// that name goes first, and the remux never writes into a name it did not
// make), checked to be a whole MP4 of the user's own, flushed with its
// folder, and then the Matroska file removed and its folder flushed, so that
// the removal lasts before the MP4 is queued; `remuxed` runs between the
// MP4's flush and the removal. Without a frame the Matroska file is removed.
// `ffmpeg` is looked up on the first need and kept for later calls. On an
// error before the removal the Matroska file stays for another try; a failed
// flush after it is the answer, and the MP4 is what is left to queue.
Result<RawSegment> raw_segment_to_mp4(const std::filesystem::path& mkv,
                                      const std::filesystem::path& mp4, std::uint32_t index,
                                      std::optional<std::string>& ffmpeg,
                                      const std::function<void()>& remuxed = {});

}  // namespace quorvel::recorder
