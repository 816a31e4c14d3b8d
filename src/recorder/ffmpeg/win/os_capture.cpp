#include "recorder/ffmpeg/os_capture.hpp"

#include <cstdlib>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "recorder/ffmpeg/capture.hpp"

namespace quorvel::recorder {

namespace {

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Desktop duplication where this FFmpeg has it: it reads the GPU's copy of
// the desktop, where GDI copies it on the CPU. Whatever answers this with an
// error or not at all gets GDI.
CaptureBackend automatic_backend(const std::string& ffmpeg) {
  platform::SpawnOptions o;
  o.out = platform::StdStream::Pipe;
  o.err = platform::StdStream::Pipe;
  o.below_normal = ffmpeg_priorities().listings;
  auto run = platform::run_to_completion(ffmpeg, {"-hide_banner", "-formats"}, o);
  if (!run) return CaptureBackend::Gdigrab;
  const std::string listed = text::lossy_utf8(run->out) + text::lossy_utf8(run->err);
  return listed.find("ddagrab") != std::string::npos ? CaptureBackend::Ddagrab
                                                     : CaptureBackend::Gdigrab;
}

}  // namespace

const char* backend_name(CaptureBackend backend) {
  return backend == CaptureBackend::Ddagrab ? "ddagrab" : "gdigrab";
}

CaptureBackend choose_capture_backend(const std::string& ffmpeg) {
  const char* raw = std::getenv("QUORVEL_CAPTURE_BACKEND");
  const std::string wanted =
      raw && text::is_valid_utf8(raw) ? lower_ascii(text::trim_white_space(raw)) : "";
  if (wanted == "ddagrab") return CaptureBackend::Ddagrab;
  if (wanted == "gdigrab") return CaptureBackend::Gdigrab;
  return automatic_backend(ffmpeg);
}

std::vector<std::string> capture_input_args(CaptureBackend backend, double fps) {
  const std::string rate = capture_rate_text(fps);
  if (backend == CaptureBackend::Ddagrab)
    return {"-f", "ddagrab", "-framerate", rate, "-draw_mouse", "1", "-i", "desktop"};
  return {"-f",        "gdigrab", "-framerate", rate, "-draw_mouse", "1",
          "-offset_x", "0",       "-offset_y",  "0",  "-i",          "desktop"};
}

std::vector<std::string> capture_probe_args() {
  // Always through GDI, whatever the variable says.
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-f",
          "gdigrab",
          "-framerate",
          "1",
          "-draw_mouse",
          "0",
          "-t",
          "0.2",
          "-i",
          "desktop",
          "-frames:v",
          "1",
          "-f",
          "null",
          "-"};
}

std::vector<std::string> ffmpeg_names_beside_program() {
  return {"ffmpeg-x86_64-pc-windows-msvc.exe", "ffmpeg.exe", "ffmpeg"};
}

std::string ffmpeg_name_in_sources() { return "ffmpeg-x86_64-pc-windows-msvc.exe"; }

const FfmpegPriorities& ffmpeg_priorities() {
  // Every run but the capture probe below normal from its creation, so that
  // none of them takes the worker's CPU.
  static const FfmpegPriorities priorities{
      .listings = true, .recorder = true, .capture_probe = false, .lowered_when_recording = false};
  return priorities;
}

}  // namespace quorvel::recorder
