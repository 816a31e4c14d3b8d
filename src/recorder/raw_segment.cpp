#include "recorder/raw_segment.hpp"

#include "json/text_file.hpp"
#include "platform/files.hpp"
#include "recorder/ffmpeg/locate.hpp"
#include "recorder/ffmpeg/remux.hpp"
#include "recorder/matroska_frames.hpp"
#include "upload/mp4_duration.hpp"

namespace quorvel::recorder {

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
  if (!platform::is_own_regular_file(mp4) || !remuxed_whole(mp4))
    return err(segment + " remux produced an empty file.");
  if (auto flushed = flush_to_disk(mp4); !flushed) return std::move(flushed).take_error();
  // The MP4's name lasts before the Matroska file's removal may, and the
  // removal lasts before the MP4 is handed over: after a power cut the
  // segment is never back beside its job, nor in neither file.
  if (auto synced = platform::sync_folder(mp4.parent_path()))
    return err(json::os_error_text(synced.value()));
  if (remuxed) remuxed();
  std::filesystem::remove(mkv, ec);
  if (auto synced = platform::sync_folder(mkv.parent_path()))
    return err(json::os_error_text(synced.value()));
  return RawSegment::Remuxed;
}

}  // namespace quorvel::recorder
