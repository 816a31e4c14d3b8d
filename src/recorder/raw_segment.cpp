#include "recorder/raw_segment.hpp"

#include "json/text_file.hpp"
#include "platform/files.hpp"
#include "recorder/ffmpeg/locate.hpp"
#include "recorder/ffmpeg/remux.hpp"
#include "recorder/matroska_frames.hpp"
#include "upload/mp4_duration.hpp"

namespace quorvel::recorder {

bool is_own_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto info = platform::entry_info(path, ec);
  return !ec && info.type == platform::EntryType::Regular && info.owned_by_me;
}

bool remuxed_whole(const std::filesystem::path& mp4) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(mp4, ec);
  return !ec && size > 0 && upload::mp4_duration_ms(mp4).has_value();
}

Status flush_to_disk(const std::filesystem::path& file) {
  if (auto ec = platform::sync_file(file)) return err(json::os_error_text(ec.value()));
  return {};
}

Result<RawSegment> raw_segment_to_mp4(const std::filesystem::path& mkv,
                                      const std::filesystem::path& mp4, std::uint32_t index,
                                      std::optional<std::string>& ffmpeg,
                                      const std::function<void()>& remuxed) {
  const std::string segment = "Segment " + std::to_string(index);
  // However small, a segment with a frame is kept; one without goes at once
  // (its FFmpeg stopped before it wrote one, or the disk was full).
  const auto holds_frame = matroska_holds_frame(mkv);
  if (holds_frame == FrameCheck::Unreadable) return err(segment + " could not be read.");
  std::error_code ec;
  if (holds_frame == FrameCheck::NoFrame) {
    std::filesystem::remove(mkv, ec);
    return RawSegment::NoFrame;
  }
  if (!ffmpeg) {
    auto found = find_ffmpeg();
    if (!found) return std::move(found).take_error();
    ffmpeg = std::move(*found);
  }
  if (auto made = remux_segment(*ffmpeg, mkv, mp4); !made) return std::move(made).take_error();
  if (!is_own_file(mp4) || !remuxed_whole(mp4))
    return err(segment + " remux produced an empty file.");
  if (auto flushed = flush_to_disk(mp4); !flushed) return std::move(flushed).take_error();
  if (remuxed) remuxed();
  std::filesystem::remove(mkv, ec);
  return RawSegment::Remuxed;
}

}  // namespace quorvel::recorder
