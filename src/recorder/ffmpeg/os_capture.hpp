// What running FFmpeg differs in from one OS to the other: the desktop input
// and its choice, the capture probe's command line, the executable's names
// and which runs start below normal. One body per OS: os_capture.cpp (X11),
// win/os_capture.cpp (Windows).
#pragma once

#include <string>
#include <vector>

namespace quorvel::recorder {

// FFmpeg's desktop input: X11's x11grab, Windows' desktop duplication
// (ddagrab) or GDI (gdigrab).
enum class CaptureBackend { X11grab, Ddagrab, Gdigrab };

const char* backend_name(CaptureBackend backend);

// QUORVEL_CAPTURE_BACKEND when it names a backend of this build, else the
// automatic choice, made anew at every start with `ffmpeg`.
CaptureBackend choose_capture_backend(const std::string& ffmpeg);
std::vector<std::string> capture_input_args(CaptureBackend backend, double fps);

// One frame of the desktop into the null muxer.
std::vector<std::string> capture_probe_args();

// The names FFmpeg is looked for under beside the program, in order, and the
// one in the source folder's binaries/.
std::vector<std::string> ffmpeg_names_beside_program();
std::string ffmpeg_name_in_sources();

// Which FFmpeg runs start below normal priority, and whether the recording
// FFmpeg changes priority after its start.
struct FfmpegPriorities {
  bool listings = false;       // -encoders, -formats and the encoder probes
  bool recorder = false;       // the recording FFmpeg, from its creation
  bool capture_probe = false;  // the probe beside a start
  // Lowered once past segment 000 (it started at normal to measure its own
  // start), and raised again to finish its segment at the stop.
  bool lowered_when_recording = false;
};
const FfmpegPriorities& ffmpeg_priorities();

}  // namespace quorvel::recorder
