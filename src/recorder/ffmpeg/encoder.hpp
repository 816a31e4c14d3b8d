// The H.264 encoder of the recording process, chosen once per process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::recorder {

// In order of preference; the first three are hardware encoders.
enum class VideoEncoder { H264Nvenc = 0, H264Qsv = 1, H264Amf = 2, Libx264 = 3 };

const char* encoder_name(VideoEncoder encoder);
std::vector<std::string> encoder_args(VideoEncoder encoder, std::uint32_t quality);

// `-encoders` output (stdout then stderr); empty when FFmpeg cannot start.
std::string list_encoders(const std::string& ffmpeg);
// Encodes one black frame into the null muxer; true on exit code 0.
bool probe_encoder(const std::string& ffmpeg, VideoEncoder encoder);
// The first listed hardware encoder that probes fine, else libx264.
VideoEncoder detect_encoder(const std::string& ffmpeg);
// detect_encoder once per process; later calls return the first answer.
VideoEncoder choose_encoder(const std::string& ffmpeg);

}  // namespace quorvel::recorder
