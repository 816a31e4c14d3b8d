#include "recorder/leftover_segments.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.hpp"
#include "common/unix_millis.hpp"
#include "platform/files.hpp"
#include "platform/temp_dir.hpp"
#include "recorder/ffmpeg/locate.hpp"
#include "recorder/ffmpeg/remux.hpp"
#include "recorder/matroska_frames.hpp"
#include "recorder/recording_note.hpp"
#include "recorder/segment_watcher.hpp"
#include "upload/mp4_duration.hpp"

namespace quorvel::recorder {

namespace {

struct Leftover {
  std::uint64_t session_ms = 0;
  std::uint32_t index = 0;
  bool has_mkv = false;
  bool has_mp4 = false;
  std::uint64_t last_write_ms = 0;  // the latest of its files
  auto key() const { return std::pair(session_ms, index); }
};

template <typename T>
std::optional<T> decimal(std::string_view digits) {
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// "quorvel-<session>-<index>.<mkv|mp4>" exactly as the recorder names them.
bool parse_name(std::string_view name, Leftover& out, bool& is_mkv) {
  constexpr std::string_view prefix = "quorvel-";
  if (name.size() < prefix.size() + 4 || name.substr(0, prefix.size()) != prefix) return false;
  const auto ext = name.substr(name.size() - 4);
  if (ext != ".mkv" && ext != ".mp4") return false;
  is_mkv = ext == ".mkv";
  auto stem = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  const auto dash = stem.find('-');
  if (dash == std::string_view::npos) return false;
  const auto session = stem.substr(0, dash);
  const auto index = stem.substr(dash + 1);
  if (index.size() < 3 || (index.size() > 3 && index[0] == '0')) return false;
  if (!std::all_of(session.begin(), session.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  auto s = decimal<std::uint64_t>(session);
  auto i = decimal<std::uint32_t>(index);
  if (!s || !i || std::to_string(*s) != session) return false;
  out.session_ms = *s;
  out.index = *i;
  return true;
}

// In session and index order.
std::vector<Leftover> list_leftovers(const std::filesystem::path& dir, std::uint64_t before_ms) {
  std::map<std::pair<std::uint64_t, std::uint32_t>, Leftover> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    Leftover l;
    bool is_mkv = false;
    if (!parse_name(it->path().filename().string(), l, is_mkv) || l.session_ms >= before_ms)
      continue;
    std::error_code info_ec;
    const auto info = platform::entry_info(it->path(), info_ec);
    if (info_ec || info.type != platform::EntryType::Regular || !info.owned_by_me) continue;
    Leftover& same = found.try_emplace(l.key(), l).first->second;
    (is_mkv ? same.has_mkv : same.has_mp4) = true;
    same.last_write_ms = std::max(same.last_write_ms, info.modified_ms);
  }
  std::vector<Leftover> sorted;
  sorted.reserve(found.size());
  for (auto& [key, l] : found) sorted.push_back(l);
  return sorted;
}

// The leftovers once none of them is being written to, or those at rest when
// the wait runs out.
std::vector<Leftover> settled_leftovers(const LeftoverScan& scan) {
  const auto dir = platform::temp_dir();
  const auto give_up = std::chrono::steady_clock::now() + scan.max_wait;
  const auto settle_ms = static_cast<std::uint64_t>(scan.settle.count());
  for (;;) {
    auto found = list_leftovers(dir, scan.before_ms);
    const auto now = unix_now_ms();
    auto busy = [&](const Leftover& l) { return l.last_write_ms + settle_ms > now; };
    if (std::none_of(found.begin(), found.end(), busy)) return found;
    if (std::chrono::steady_clock::now() >= give_up) {
      found.erase(std::remove_if(found.begin(), found.end(), busy), found.end());
      return found;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::milliseconds>(scan.settle, std::chrono::milliseconds(500)));
  }
}

void report(const Leftover& l, const std::string& what) {
  log::warning("Left-over segment " + std::to_string(l.index) + " of recording " +
               std::to_string(l.session_ms) + " kept: " + what);
}

// Notes of sessions before `before_ms` whose segments are all gone: the
// run ended between the last hand-over and the note's removal.
void remove_spent_notes(const std::filesystem::path& dir, std::uint64_t before_ms) {
  std::error_code ec;
  std::vector<std::uint64_t> sessions;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto session = recording_note_session(it->path().filename().string());
    if (session && *session < before_ms) sessions.push_back(*session);
  }
  if (sessions.empty()) return;
  const auto left = list_leftovers(dir, before_ms);
  for (auto session : sessions)
    if (std::none_of(left.begin(), left.end(),
                     [&](const Leftover& l) { return l.session_ms == session; }))
      remove_recording_note(session);
}

}  // namespace

std::vector<RecoveredSegment> recover_leftover_segments(const LeftoverScan& scan,
                                                        UploadQueue& queue) {
  std::vector<RecoveredSegment> recovered;
  const auto leftovers = settled_leftovers(scan);
  if (leftovers.empty()) {
    remove_spent_notes(platform::temp_dir(), scan.before_ms);
    return recovered;
  }
  std::optional<std::string> ffmpeg;
  const bool auto_upload = queue.auto_upload();
  std::map<std::uint64_t, std::optional<RecordingNote>> notes;

  for (const auto& l : leftovers) {
    const auto mkv = segment_mkv_path(l.session_ms, l.index);
    const auto mp4 = segment_mp4_path(l.session_ms, l.index);
    if (l.has_mkv) {
      // No whole frame: its FFmpeg died before writing one. The file is at
      // rest, so that FFmpeg has ended.
      const auto holds_frame = matroska_holds_frame(mkv);
      if (holds_frame == FrameCheck::Unreadable) {
        report(l, "it cannot be read");
        continue;
      }
      if (holds_frame == FrameCheck::NoFrame) {
        std::error_code ec;
        std::filesystem::remove(mkv, ec);
        continue;
      }
      if (!ffmpeg) {
        auto found = find_ffmpeg();
        if (!found) {
          report(l, found.error());
          continue;
        }
        ffmpeg = *found;
      }
      if (auto remuxed = remux_segment(*ffmpeg, mkv, mp4); !remuxed) {
        report(l, remuxed.error());
        continue;
      }
      if (!remuxed_whole(mp4)) {
        report(l, "the remux produced an empty file");
        continue;
      }
      if (auto flushed = flush_to_disk(mp4); !flushed) {
        report(l, flushed.error());
        continue;
      }
      std::error_code ec;
      std::filesystem::remove(mkv, ec);
    }

    auto found_note = notes.find(l.session_ms);
    if (found_note == notes.end())
      found_note = notes.emplace(l.session_ms, read_recording_note(l.session_ms)).first;
    const auto& note = found_note->second;

    const auto length_ms = upload::mp4_duration_ms(mp4).value_or(0);
    const std::uint64_t duration =
        std::clamp<std::uint64_t>((length_ms + 500) / 1000, 1, SEGMENT_DURATION_SECONDS);
    // With its recording's note, segment k starts k hours after the
    // recording; without, k hours after its FFmpeg's launch.
    const Millis start = (note ? note->started_at_ms : static_cast<Millis>(l.session_ms)) +
                         static_cast<Millis>(l.index) * SEGMENT_DURATION_SECONDS * 1000;
    // Without its note a segment is queued as a recording of its own.
    const SegmentJobRequest request{
        .mp4 = mp4,
        .recording = {.durationSeconds = duration,
                      .startedAt = format_local_timestamp(start),
                      .endedAt =
                          format_local_timestamp(start + static_cast<Millis>(duration) * 1000),
                      .shiftId = note ? note->shift_id : std::nullopt,
                      .recordingId =
                          note && l.index == 0 ? note->server_recording_id : std::nullopt,
                      .segmentIndex = note ? std::optional(l.index) : std::nullopt,
                      .autoUpload = auto_upload},
    };
    auto job = queue.enqueue(request);
    if (!job) {
      report(l, job.error());
      continue;
    }
    recovered.push_back({std::move(*job), l.index});
  }
  remove_spent_notes(platform::temp_dir(), scan.before_ms);
  return recovered;
}

}  // namespace quorvel::recorder
