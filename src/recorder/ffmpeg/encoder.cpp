#include "recorder/ffmpeg/encoder.hpp"

#include <mutex>

#include "common/text.hpp"
#include "platform/process.hpp"
#include "recorder/ffmpeg/os_capture.hpp"

namespace quorvel::recorder {

namespace {

platform::SpawnOptions collected() {
  platform::SpawnOptions o;
  o.in = platform::StdStream::Null;
  o.out = platform::StdStream::Pipe;
  o.err = platform::StdStream::Pipe;
  o.below_normal = ffmpeg_priorities().listings;
  return o;
}

}  // namespace

const char* encoder_name(VideoEncoder encoder) {
  switch (encoder) {
    case VideoEncoder::H264Nvenc: return "h264_nvenc";
    case VideoEncoder::H264Qsv: return "h264_qsv";
    case VideoEncoder::H264Amf: return "h264_amf";
    case VideoEncoder::Libx264: return "libx264";
  }
  return "libx264";
}

// The frames an encoder holds back are lost with a killed FFmpeg: each one
// is a fifth of a second at the default rate and ten minutes at the
// slowest. So none is held beyond what the three B-frames need: libx264
// without its look-ahead (15 frames), NVENC without its output queue (up to
// 15 frames), Quick Sync with one frame in flight (4 by default).
std::vector<std::string> encoder_args(VideoEncoder encoder, std::uint32_t quality) {
  const std::string q = std::to_string(quality);
  switch (encoder) {
    case VideoEncoder::H264Nvenc:
      return {"-c:v", "h264_nvenc", "-preset", "p4",     "-rc", "constqp", "-qp",
              q,      "-profile:v", "high",    "-delay", "0"};
    case VideoEncoder::H264Qsv:
      return {"-c:v", "h264_qsv", "-global_quality", q, "-look_ahead", "0", "-async_depth", "1"};
    case VideoEncoder::H264Amf: return {"-c:v", "h264_amf", "-rc", "cqp", "-qp_i", q, "-qp_p", q};
    case VideoEncoder::Libx264: break;
  }
  return {"-c:v",        "libx264", "-preset", "veryfast", "-tune",
          "zerolatency", "-crf",    q,         "-threads", "2"};
}

std::string list_encoders(const std::string& ffmpeg) {
  auto run = platform::run_to_completion(ffmpeg, {"-hide_banner", "-encoders"}, collected());
  if (!run) return {};
  return text::lossy_utf8(run->out) + text::lossy_utf8(run->err);
}

bool probe_encoder(const std::string& ffmpeg, VideoEncoder encoder) {
  auto run = platform::run_to_completion(
      ffmpeg,
      {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=256x144:d=1",
       "-frames:v", "1", "-c:v", encoder_name(encoder), "-f", "null", "-"},
      collected());
  return run && run->status.success();
}

VideoEncoder detect_encoder(const std::string& ffmpeg) {
  const std::string listed = list_encoders(ffmpeg);
  for (auto encoder : {VideoEncoder::H264Nvenc, VideoEncoder::H264Qsv, VideoEncoder::H264Amf}) {
    if (listed.find(encoder_name(encoder)) != std::string::npos && probe_encoder(ffmpeg, encoder))
      return encoder;
  }
  return VideoEncoder::Libx264;
}

VideoEncoder choose_encoder(const std::string& ffmpeg) {
  static std::once_flag once;
  static VideoEncoder chosen = VideoEncoder::Libx264;
  std::call_once(once, [&] { chosen = detect_encoder(ffmpeg); });
  return chosen;
}

}  // namespace quorvel::recorder
