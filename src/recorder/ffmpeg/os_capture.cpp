#include "recorder/ffmpeg/os_capture.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "recorder/ffmpeg/capture.hpp"

namespace quorvel::recorder {

namespace {

std::string display_name() {
  const char* display = std::getenv("DISPLAY");
  return display && *display ? display : ":0";
}

}  // namespace

const char* backend_name(CaptureBackend) { return "x11grab"; }

CaptureBackend choose_capture_backend(const std::string&) {
  // No `-formats` listing: with a single capture device its answer could not
  // change the input, and a third FFmpeg beside the start slowed the start.
  return CaptureBackend::X11grab;
}

std::vector<std::string> capture_input_args(CaptureBackend, double fps) {
  return {"-f",          "x11grab", "-framerate", capture_rate_text(fps),
          "-draw_mouse", "1",       "-i",         display_name()};
}

std::vector<std::string> capture_probe_args() {
  // x11grab paces even its first frame by the frame clock, and reading the
  // stream's parameters takes one more: at one frame a second the probe
  // waited two seconds for a single frame. At the recorder's top rate the
  // wait is lost in FFmpeg's own start-up.
  return {"-hide_banner", "-loglevel",   "error", "-f", "x11grab", "-framerate",
          "30",           "-draw_mouse", "0",     "-t", "0.2",     "-i",
          display_name(), "-frames:v",   "1",     "-f", "null",    "-"};
}

std::vector<std::string> ffmpeg_names_beside_program() {
  return {"ffmpeg-x86_64-unknown-linux-gnu", "ffmpeg"};
}

std::string ffmpeg_name_in_sources() { return "ffmpeg-x86_64-unknown-linux-gnu"; }

const FfmpegPriorities& ffmpeg_priorities() {
  // The first start waits for the listings, and the start's wait measures
  // FFmpeg's own start, not how busy the machine is: both at normal.
  static const FfmpegPriorities priorities{
      .listings = false, .recorder = false, .capture_probe = true, .lowered_when_recording = true};
  return priorities;
}

}  // namespace quorvel::recorder
