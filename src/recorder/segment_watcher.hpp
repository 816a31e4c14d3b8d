// Turns every finished segment of a running recording into an upload job.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "recorder/recording_state.hpp"

namespace quorvel::recorder {

inline constexpr int SEGMENT_WATCH_PERIOD_SECS = 3;

// Hands over, in order, every complete segment after the last queued one;
// a final scan also takes the last, partial one. It lasts until `now`, or
// with `length_of_video` what its video holds: after FFmpeg ended by itself
// or was killed, the frames the encoder still held died with it, and an end
// FFmpeg chose itself was noticed a round late.
Result<std::uint32_t> queue_completed_segments(const SegmentScanContext& context, Millis now,
                                               bool final_scan, bool length_of_video = false);
void segment_watch_loop(const SegmentScanContext& context, const StopReceiver& stop);

// Local time "%Y-%m-%dT%H:%M:%S"; the milliseconds in decimal when the
// instant lies outside what the calendar handles.
std::string format_local_timestamp(Millis ms);

}  // namespace quorvel::recorder
