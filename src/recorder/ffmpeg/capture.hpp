// The long-running capture FFmpeg of a recording: start, first segment,
// error output, stop, and the one-frame capture probe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "recorder/capture_settings.hpp"
#include "recorder/ffmpeg/encoder.hpp"

namespace quorvel::recorder {

inline constexpr std::size_t STDERR_TAIL_BYTES = 4096;
inline constexpr int kFirstSegmentWaitMs = 8000;
inline constexpr int kFirstSegmentPollMs = 150;
inline constexpr std::uint32_t kStopWaitMs = 4000;
inline constexpr std::uint32_t kKillWaitMs = 2000;

// The desktop input. This build captures the X display, whole screen.
enum class CaptureBackend { X11grab };

const char* backend_name(CaptureBackend backend);

struct StderrTail {
  std::mutex mutex;
  std::string text;  // last STDERR_TAIL_BYTES at most
};

struct FfmpegRecorder {
  platform::ChildProcess child;
  std::uint64_t session_ms = 0;  // names every segment file of the recording
  std::shared_ptr<StderrTail> stderr_tail;
};

// QUORVEL_CAPTURE_BACKEND when it names a backend, else chosen from
// FFmpeg's `-formats` list.
CaptureBackend choose_capture_backend(const std::string& ffmpeg);
// round(max(fps, 1)), halves away from zero.
std::string capture_rate_text(double fps);
std::vector<std::string> capture_input_args(CaptureBackend backend, double fps);

// Clamped again here: the arguments are whatever the caller passes.
CaptureSettings clamp_settings(const CaptureSettings& settings);
std::string video_filter_text(const CaptureSettings& clamped);
std::uint32_t keyframe_interval(double clamped_fps);
std::vector<std::string> recorder_args(const std::vector<std::string>& input_args,
                                       const CaptureSettings& settings, VideoEncoder encoder,
                                       const std::string& output_pattern);

// `chosen`: the backend already picked for this start (see
// probe_capture_and_choose_backend); chosen here when absent.
Result<FfmpegRecorder> start_capture(const CaptureSettings& settings,
                                     std::optional<CaptureBackend> chosen = std::nullopt);
Result<FfmpegRecorder> spawn_segment_recorder(const std::string& ffmpeg,
                                              const std::vector<std::string>& input_args,
                                              const CaptureSettings& settings,
                                              VideoEncoder encoder);
// Body of the output reader thread: keeps the tail of FFmpeg's error output.
void read_ffmpeg_output(const std::shared_ptr<StderrTail>& tail, platform::FileHandle pipe);

bool wait_for_exit(platform::ChildProcess& child, std::uint32_t timeout_ms);
void force_kill_ffmpeg(platform::ChildProcess& child);
Status stop_ffmpeg(FfmpegRecorder& recorder);

// One frame of the display through x11grab into the null muxer.
bool probe_screen_capture();

// What a start asks before the recording process: can the desktop be
// captured, and through which backend. Neither run needs the other's answer,
// so both FFmpeg runs go side by side; `backend` is empty without FFmpeg.
struct CaptureCheck {
  bool capture_ok = false;
  std::optional<CaptureBackend> backend;
};
CaptureCheck probe_capture_and_choose_backend();

// A millisecond clock reading that names a new recording; never the same
// value twice in a process, so two FFmpeg runs never share file names.
std::uint64_t next_session_ms();

}  // namespace quorvel::recorder
