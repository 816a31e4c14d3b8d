#include "app/leftover_recovery.hpp"

#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "platform/files.hpp"
#include "platform/temp_dir.hpp"
#include "platform/thread.hpp"
#include "recorder/leftover_segments.hpp"
#include "recorder/recording_note.hpp"
#include "shell/app_hooks.hpp"
#include "upload/hand_over.hpp"
#include "upload/pending_store.hpp"

namespace quorvel::app {

namespace {

void announce(const shell::AppHandle& app, const upload::UploadJob& job,
              std::optional<std::uint32_t> segment_index) {
  app.emit("recording://segment-queued",
           {{"durationSeconds", job.durationSeconds},
            {"jobId", job.id},
            {"segmentIndex", segment_index ? nlohmann::json(*segment_index) : nlohmann::json()}});
}

// Counts as work for the exit rule from construction to destruction.
class Recovering {
 public:
  explicit Recovering(std::shared_ptr<recorder::RecordingState> state) : state_(std::move(state)) {
    state_->recovering.fetch_add(1);
  }
  ~Recovering() { state_->recovering.fetch_sub(1); }
  Recovering(const Recovering&) = delete;
  Recovering& operator=(const Recovering&) = delete;

 private:
  std::shared_ptr<recorder::RecordingState> state_;
};

// A recording note's temporary copy that a writer killed before its rename
// left (".quorvel-<session>.json.tmp.*", see json::write_file_replacing), of
// a session before `before_ms`: no writer of this run owns it.
void remove_dead_note_copies(std::uint64_t before_ms) {
  // The program's own folder, and the temporary folder where earlier versions
  // wrote their notes. A folder in the place of our own that is not ours is
  // left alone.
  std::vector<std::filesystem::path> dirs{platform::temp_dir()};
  std::error_code ec;
  if (std::filesystem::exists(platform::own_temp_dir_path(), ec))
    if (auto own = platform::own_temp_dir()) dirs.push_back(*own);
  constexpr std::string_view kCopyMarker = ".tmp.";
  std::vector<std::filesystem::path> dead;
  for (const auto& dir : dirs)
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      const auto marker = name.find(kCopyMarker);
      if (name.rfind('.', 0) != 0 || marker == std::string::npos) continue;
      const auto session = recorder::recording_note_session(name.substr(1, marker - 1));
      // As root, a look-alike of another user's in the shared folder stays theirs.
      if (session && *session < before_ms && platform::is_own_regular_file(it->path()))
        dead.push_back(it->path());
    }
  for (const auto& path : dead) std::filesystem::remove(path, ec);
}

}  // namespace

std::vector<std::string> take_recovered_jobs(recorder::RecordingState& recording) {
  std::lock_guard lock(recording.recovered_lock);
  return std::exchange(recording.recovered_untold, {});
}

std::vector<RecoveredRecording> recover_leftovers_now(const upload::UploadState& upload_state,
                                                      recorder::UploadQueue& queue,
                                                      const recorder::LeftoverScan& scan) {
  std::vector<RecoveredRecording> recovered;
  auto adopted = upload::adopt_orphaned_recordings(upload_state.app_data_dir, scan.before_ms,
                                                   queue.auto_upload(), upload_state.wake_sender);
  if (!adopted)
    log::error("Failed to queue left-over recordings: " + adopted.error());
  else
    for (auto& job : *adopted) recovered.push_back({std::move(job), std::nullopt});
  // What a job folder still names is that folder's; without the list, no
  // segment is taken for a left-over until a start that has it.
  if (auto held = upload::unsettled_sources(upload_state.app_data_dir)) {
    auto segments = scan;
    segments.held = std::move(*held);
    for (auto& r : recorder::recover_leftover_segments(segments, queue))
      recovered.push_back({std::move(r.job), r.segment_index});
  } else {
    log::error("Left-over segments not recovered: " + held.error());
  }
  remove_dead_note_copies(scan.before_ms);
  return recovered;
}

void recover_leftover_recordings(const shell::AppHandle& app, std::uint64_t started_ms,
                                 const std::shared_ptr<recorder::RecordingState>& recording,
                                 const upload::UploadState& upload_state) {
  auto busy = std::make_unique<Recovering>(recording);
  auto queue = recorder::upload_queue_for(upload_state);
  auto started = platform::start_thread(
      "leftover-scan",
      [app, started_ms, upload_state, queue, recording, busy = std::move(busy)]() mutable {
        recorder::LeftoverScan scan;
        scan.before_ms = started_ms;
        const auto recovered = recover_leftovers_now(upload_state, *queue, scan);
        {
          // Before the announcements, so a page that hears one finds them all.
          std::lock_guard lock(recording->recovered_lock);
          for (const auto& r : recovered) recording->recovered_untold.push_back(r.job.id);
        }
        for (const auto& r : recovered) announce(app, r.job, r.segment_index);
        call_hook(app_hooks().refresh_tray_tooltip, app);
        busy.reset();
        // Ending now is the rule's call, as after any hand-over.
        call_hook(app_hooks().exit_if_work_done, app);
      });
  if (started) started->detach();
}

}  // namespace quorvel::app
