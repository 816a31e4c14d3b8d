// The long-running capture FFmpeg of a recording: start, first segment,
// error output, stop, and the one-frame capture probe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "recorder/capture_settings.hpp"
#include "recorder/ffmpeg/encoder.hpp"
#include "recorder/ffmpeg/os_capture.hpp"

namespace quorvel::recorder {

inline constexpr std::size_t STDERR_TAIL_BYTES = 4096;
inline constexpr int kFirstSegmentWaitMs = 8000;
inline constexpr int kFirstSegmentPollMs = 150;
// Past the 8 s, the wait for segment 000 goes on while FFmpeg runs and the
// capture probe has not found the desktop closed: on a very busy machine
// FFmpeg's own start takes longer. This bounds it.
inline constexpr int kFirstSegmentLongestWaitMs = 30000;
// Both waits count FFmpeg's own time, not the time a busy machine kept it
// waiting for a CPU; this bounds the start all the same, well ahead of the
// page's own wait for the start's answer (90 s).
inline constexpr int kFirstSegmentHardLimitMs = 60000;
// FFmpeg counts as recording once a frame or a second segment is written,
// or once, after making segment 000, it has rested (no CPU time over one
// look, and every thread asleep on an event at its end), woken to work and
// rested again, kUnderWayRests rests in all: its capture loop, back waiting
// for the next frame. An encoder that failed on the first frame does not
// rest, or rests once (its reader waiting for the next frame) and wakes to
// exit, never to rest again. A starved FFmpeg is ready to run, which is no
// rest. Where that is not told (Windows), FFmpeg counts as recording once it
// is still running after kUnderWayRunTimeNs of CPU time past its first rest.
inline constexpr int kUnderWayRests = 2;
inline constexpr std::uint64_t kUnderWayRunTimeNs = 10'000'000;
// A stop gives FFmpeg kStopWaitMs after the quit command, and then more
// while it is still finishing: its CPU time or its segments changed, or it
// waited for a CPU, within the last kStopStallMs, looked at every
// kStopLookMs. Below normal on a busy machine (an ordinary user cannot raise
// it again) it may get no CPU for seconds on end, and the encoder's last
// frames and the segment's end then take tens of seconds: a stall is only
// an FFmpeg that neither works nor waits for a CPU. The longest wait bounds
// one that goes on working, or waiting, without ending; at four busy
// programs a core an ordinary user's stop takes about half a minute.
inline constexpr std::uint32_t kStopWaitMs = 4000;
inline constexpr std::uint32_t kStopStallMs = 2000;
inline constexpr std::uint32_t kStopLongestWaitMs = 120000;
inline constexpr std::uint32_t kStopLookMs = 500;
inline constexpr std::uint32_t kKillWaitMs = 2000;
// force_kill_ffmpeg's own wait for the process it killed.
inline constexpr std::uint32_t kForceKillWaitMs = 5000;
// The longest stop_ffmpeg with its default waits takes: FFmpeg's longest
// wait, the kill and the wait that follows it.
inline constexpr std::uint32_t kStopBoundMs = kStopLongestWaitMs + kForceKillWaitMs + kKillWaitMs;

struct StderrTail {
  std::mutex mutex;
  std::string text;  // last STDERR_TAIL_BYTES at most
};

struct FfmpegRecorder {
  platform::ChildProcess child;
  std::uint64_t session_ms = 0;  // names every segment file of the recording
  std::shared_ptr<StderrTail> stderr_tail;
};

// round(max(fps, 1)), halves away from zero.
std::string capture_rate_text(double fps);

// Clamped again here: the arguments are whatever the caller passes.
CaptureSettings clamp_settings(const CaptureSettings& settings);
std::string video_filter_text(const CaptureSettings& clamped);
std::uint32_t keyframe_interval(double clamped_fps);
std::vector<std::string> recorder_args(const std::vector<std::string>& input_args,
                                       const CaptureSettings& settings, VideoEncoder encoder,
                                       const std::string& output_pattern);

inline constexpr const char* kCaptureRequiredText =
    "Screen capture is required. Ensure Quorvel can access your desktop, then restart the app "
    "and try again.";

// What the capture probe running beside a start has found: none while it
// runs, then whether the desktop can be captured.
using CaptureVerdict = std::function<std::optional<bool>()>;

// With `capture_works`, a probe that answers false ends the start with
// kCaptureRequiredText, and one that has not answered false lets the wait for
// segment 000 run past its 8 s (to kFirstSegmentLongestWaitMs). A failed
// start removes the segment files its FFmpeg made.
Result<FfmpegRecorder> start_capture(const CaptureSettings& settings,
                                     const CaptureVerdict& capture_works = {});
Result<FfmpegRecorder> spawn_segment_recorder(const std::string& ffmpeg,
                                              const std::vector<std::string>& input_args,
                                              const CaptureSettings& settings, VideoEncoder encoder,
                                              const CaptureVerdict& capture_works = {});
// Removes the segment files of a recording that is not kept.
void remove_segments(std::uint64_t session_ms);
// Body of the output reader thread: keeps the tail of FFmpeg's error output.
void read_ffmpeg_output(const std::shared_ptr<StderrTail>& tail, platform::FileHandle pipe);

bool wait_for_exit(platform::ChildProcess& child, std::uint32_t timeout_ms);
void force_kill_ffmpeg(platform::ChildProcess& child);

// How FFmpeg ended: `Finished` by itself with exit code 0 (its quit command
// closes the segment), `Cut` otherwise (the forced kill, a crash), which
// leaves the segment with what FFmpeg had written of it.
enum class FfmpegEnd { Finished, Cut };

struct StopWaits {
  std::uint32_t quiet_ms = kStopWaitMs;
  std::uint32_t longest_ms = kStopLongestWaitMs;
};

Result<FfmpegEnd> stop_ffmpeg(FfmpegRecorder& recorder, const StopWaits& waits = {});

// One frame of the desktop into the null muxer (capture_probe_args()).
bool probe_screen_capture();

// The same probe beside a recording's start, below normal so that it takes
// nothing from the recording FFmpeg's own start. A probe that has not
// answered when the object goes is ended: a recording that came up has
// captured the desktop itself.
class CaptureProbe {
 public:
  CaptureProbe();
  ~CaptureProbe();
  CaptureProbe(const CaptureProbe&) = delete;
  CaptureProbe& operator=(const CaptureProbe&) = delete;
  // None while the probe runs.
  CaptureVerdict verdict() const;
  // Waits for the answer.
  bool result();
  // The same, none when it has not come by `deadline`.
  std::optional<bool> result_by(std::chrono::steady_clock::time_point deadline);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A millisecond clock reading that names a new recording; never the same
// value twice in a process, so two FFmpeg runs never share file names.
std::uint64_t next_session_ms();

}  // namespace quorvel::recorder
