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
#include "recorder/raw_segment.hpp"
#include "recorder/recording_note.hpp"
#include "recorder/segment_watcher.hpp"
#include "upload/mp4_duration.hpp"

namespace quorvel::recorder {

namespace {

struct Leftover {
  std::uint64_t session_ms = 0;
  std::uint32_t index = 0;
  std::optional<std::filesystem::path> mkv, mp4;  // where each was found
  std::uint64_t last_write_ms = 0;                // the latest of its files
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

// The program's own folder first, then the temporary folder itself, where
// earlier versions of the program left their segments.
std::vector<std::filesystem::path> leftover_folders() {
  return {platform::own_temp_dir_path(), platform::temp_dir()};
}

// Regular files of the user's own, in session and index order; a name
// found in both folders counts where it was found first.
std::vector<Leftover> list_leftovers(std::uint64_t before_ms) {
  std::map<std::pair<std::uint64_t, std::uint32_t>, Leftover> found;
  for (const auto& dir : leftover_folders()) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      Leftover l;
      bool is_mkv = false;
      if (!parse_name(it->path().filename().string(), l, is_mkv) || l.session_ms >= before_ms)
        continue;
      if (!platform::is_own_regular_file(it->path())) continue;
      std::error_code info_ec;
      const auto info = platform::entry_info(it->path(), info_ec);
      if (info_ec) continue;
      Leftover& same = found.try_emplace(l.key(), l).first->second;
      auto& where = is_mkv ? same.mkv : same.mp4;
      if (where) continue;
      where = it->path();
      same.last_write_ms = std::max(same.last_write_ms, info.modified_ms);
    }
  }
  std::vector<Leftover> sorted;
  sorted.reserve(found.size());
  for (auto& [key, l] : found) sorted.push_back(l);
  return sorted;
}

// The leftovers once none of them is being written to, or those at rest when
// the wait runs out.
std::vector<Leftover> settled_leftovers(const LeftoverScan& scan) {
  const auto give_up = std::chrono::steady_clock::now() + scan.max_wait;
  const auto settle_ms = static_cast<std::uint64_t>(scan.settle.count());
  for (;;) {
    auto found = list_leftovers(scan.before_ms);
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
void remove_spent_notes(std::uint64_t before_ms) {
  std::vector<std::uint64_t> sessions;
  for (const auto& dir : leftover_folders()) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto session = recording_note_session(it->path().filename().string());
      if (session && *session < before_ms) sessions.push_back(*session);
    }
  }
  if (sessions.empty()) return;
  const auto left = list_leftovers(before_ms);
  for (auto session : sessions)
    if (std::none_of(left.begin(), left.end(),
                     [&](const Leftover& l) { return l.session_ms == session; }))
      remove_recording_note(session);
}

}  // namespace

std::vector<RecoveredSegment> recover_leftover_segments(const LeftoverScan& scan,
                                                        UploadQueue& queue) {
  std::vector<RecoveredSegment> recovered;
  // Nothing is taken from, nor remuxed into, a temporary folder in which
  // another user can rename entries, nor a folder in the place of the
  // program's own that is not its own. A missing one is made when a remux
  // needs it.
  if (auto safe = platform::check_temp_dir(); !safe) {
    log::warning("Left-over segments not recovered: " + safe.error());
    return recovered;
  }
  std::error_code missing;
  (void)platform::entry_info(platform::own_temp_dir_path(), missing);
  if (missing != std::errc::no_such_file_or_directory) {
    if (auto own = platform::own_temp_dir(); !own) {
      log::warning("Left-over segments not recovered: " + own.error());
      return recovered;
    }
  }
  const auto leftovers = settled_leftovers(scan);
  if (leftovers.empty()) {
    remove_spent_notes(scan.before_ms);
    return recovered;
  }
  std::optional<std::string> ffmpeg;
  const bool auto_upload = queue.auto_upload();
  std::map<std::uint64_t, std::optional<RecordingNote>> notes;

  const auto held = [&](const std::optional<std::filesystem::path>& file) {
    return file && std::find(scan.held.begin(), scan.held.end(), file->lexically_normal()) !=
                       scan.held.end();
  };
  for (const auto& l : leftovers) {
    if (held(l.mkv) || held(l.mp4)) continue;
    // The MP4 is made in the program's own folder, wherever its segment was.
    std::filesystem::path mp4 = l.mp4.value_or(segment_mp4_path(l.session_ms, l.index));
    if (l.mkv) {
      // The file is at rest, so the FFmpeg that wrote it has ended.
      const auto target = segment_mp4_path(l.session_ms, l.index);
      if (auto own = platform::own_temp_dir(); !own) {
        report(l, own.error());
        continue;
      }
      auto made = raw_segment_to_mp4(*l.mkv, target, l.index, ffmpeg);
      if (!made) {
        report(l, made.error());
        continue;
      }
      if (*made == RawSegment::NoFrame) continue;
      // A remux an earlier version cut off in the temporary folder itself.
      std::error_code ec;
      if (mp4 != target) std::filesystem::remove(mp4, ec);
      mp4 = target;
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
                      .autoUpload = auto_upload,
                      .owner = note ? note->owner : std::nullopt},
    };
    auto job = queue.enqueue(request);
    if (!job) {
      report(l, job.error());
      continue;
    }
    recovered.push_back({std::move(*job), l.index});
  }
  remove_spent_notes(scan.before_ms);
  return recovered;
}

}  // namespace quorvel::recorder
