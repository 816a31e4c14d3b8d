#include "recorder/ffmpeg/remux.hpp"

#include "common/text.hpp"
#include "platform/process.hpp"

namespace quorvel::recorder {

Status remux_to_mp4(const std::string& ffmpeg, const std::string& source, const std::string& target,
                    bool tolerant) {
  // "-n": FFmpeg refuses a target that exists, so it never writes into a
  // file it did not make itself, nor through a link.
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-n"};
  if (tolerant) {
    for (const char* a : {"-fflags", "+genpts+igndts", "-err_detect", "ignore_err"})
      args.push_back(a);
  }
  for (const std::string& a : {std::string("-i"), source, std::string("-c"), std::string("copy"),
                               std::string("-movflags"), std::string("+faststart"), target})
    args.push_back(a);
  platform::SpawnOptions o;
  o.out = platform::StdStream::Pipe;
  o.err = platform::StdStream::Pipe;
  o.below_normal = true;
  auto run = platform::run_to_completion(ffmpeg, args, o);
  if (!run) return err("Unable to remux recording: " + run.error());
  if (!run->status.success())
    return err("MP4 remux failed: " + text::trim_white_space(text::lossy_utf8(run->err)));
  return {};
}

Status remux_segment(const std::string& ffmpeg, const std::filesystem::path& mkv,
                     const std::filesystem::path& mp4) {
  const std::string source = mkv.string(), target = mp4.string();
  if (!text::is_valid_utf8(source)) return err("Invalid mkv path");
  if (!text::is_valid_utf8(target)) return err("Invalid mp4 path");
  // An older file of the target's name (a remux cut off, or the plain
  // attempt's remains) goes first; the name itself, were it a link.
  std::error_code ec;
  std::filesystem::remove(mp4, ec);
  if (remux_to_mp4(ffmpeg, source, target, false)) return {};
  std::filesystem::remove(mp4, ec);
  return remux_to_mp4(ffmpeg, source, target, true);
}

}  // namespace quorvel::recorder
