#include "upload/hand_over.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/test_points.hpp"
#include "common/text.hpp"
#include "json/text_file.hpp"
#include "platform/files.hpp"
#include "platform/local_time.hpp"
#include "upload/mp4_duration.hpp"
#include "upload/own_recording.hpp"
#include "upload/pending_store.hpp"

namespace quorvel::upload {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordingName = "recording.mp4";
constexpr const char* kPartialCopyName = "recording.mp4.part";
constexpr const char* kJobName = "job.json";
constexpr const char* kNextJobName = "job.next.json";
// What an older run wrote as kNextJobName, for segments only.
constexpr const char* kOldSegmentJobName = "segment.json";
constexpr const char* kSourceMarkerName = "recording.source";
constexpr const char* kMoveFailed = "Unable to move recording into pending queue: ";

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  std::error_code ec;
  const auto info = platform::entry_info(path, ec);
  if (ec || info.type != platform::EntryType::Regular) return std::nullopt;
  return info.size;
}

void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void write_next_job(const fs::path& folder, UploadJob next) {
  next.localPath.clear();
  next.fileSizeBytes = 0;
  // Without it an orphan is still adopted, only as a recording of its own.
  (void)json::write_file_replacing(folder / kNextJobName, upload_job_to_pretty_json(next));
}

std::optional<UploadJob> read_next_job(const fs::path& folder, std::string_view id) {
  for (const char* name : {kNextJobName, kOldSegmentJobName}) {
    if (!platform::is_own_regular_file(folder / name)) continue;
    auto bytes = json::read_file(folder / name);
    if (!bytes) continue;
    auto job = upload_job_from_json(*bytes);
    if (job && job->id == id) return std::move(*job);
  }
  return std::nullopt;
}

void remove_next_job(const fs::path& folder) {
  remove_file(folder / kNextJobName);
  remove_file(folder / kOldSegmentJobName);
}

// Copies the open file `in`, from its start, to `to` and flushes it to disk
// before the caller deletes the source, so that a crash cannot lose the
// recording.
Status copy_file_durably(const platform::FileHandle& in, const fs::path& to) {
  std::error_code ec;
  platform::FileHandle out =
      platform::create_file(to, platform::IfExists::Truncate, platform::Permissions::Shared, ec);
  if (ec) return err(error_code_text(ec));
  char buf[1 << 16];
  std::uint64_t at = 0;
  while (std::size_t n = platform::read_some_at(in, buf, sizeof buf, at, ec)) {
    at += n;
    ec = platform::write_all(out, std::string_view(buf, n));
    if (ec) break;
  }
  if (!ec) ec = platform::sync(out);
  if (auto closed = platform::close(out); !ec) ec = closed;
  if (ec) return err(error_code_text(ec));
  return {};
}

// Copies `in` to `to` under the passing name `part` first, so that `to` is
// always whole once it is there; a failed copy leaves no `part` behind.
Status copy_through_part(const platform::FileHandle& in, const fs::path& part, const fs::path& to) {
  auto copied = copy_file_durably(in, part);
  std::error_code ec;
  if (copied) {
    test_point("move-copied", part);
    ec = platform::replace_file(part, to);
    if (ec) copied = err(error_code_text(ec));
  }
  if (!copied) fs::remove(part, ec);
  return copied;
}

// The source a marker names, opened, when it is one the program could have
// moved itself. Anything else the start never touches.
std::optional<platform::PlainFile> marked_source(const fs::path& folder) {
  if (!platform::is_own_regular_file(folder / kSourceMarkerName)) return std::nullopt;
  auto text = json::read_file(folder / kSourceMarkerName);
  if (!text) return std::nullopt;
  platform::OpenFailure why;
  auto source = open_own_recording(*text, &why);
  if (!source) return std::nullopt;
  return std::move(*source);
}

// From the moment the folder's copy counts: the source goes (its folder
// flushed), then the marker and the job the enqueue meant. A removal that
// may not last keeps the marker for the next start.
void finish_move(const fs::path& folder) {
  // Still the file that was copied as far as a look tells: of the copy's size.
  if (auto source = marked_source(folder);
      source && regular_file_size(folder / kRecordingName) == source->size())
    if (auto removed = platform::remove_plain_file(*source)) {
      log::warning("A queued recording's source may come back: " + error_code_text(removed));
      return;
    }
  remove_file(folder / kSourceMarkerName);
  remove_next_job(folder);
}

// Gives the folder of `target` the file `source`: by a second name and the
// first one's removal on one file system, by a flushed copy on two. A move
// whose source may come back is not done yet: the folder stays unsettled.
bool move_in(platform::PlainFile& source, const fs::path& target) {
  bool swapped = false;
  std::error_code source_flush;
  if (platform::move_plain_file(source, target, &swapped, &source_flush)) return !source_flush;
  if (swapped) return false;
  const auto part = target.parent_path() / kPartialCopyName;
  return copy_through_part(source.handle(), part, target).ok();
}

// The temporary copies of `name` in `folder` that a writer killed before its
// rename left, written before `before_ms` (json::write_file_replacing names
// them "." + name + ".tmp." + a suffix).
void remove_dead_copies(const fs::path& folder, std::string_view name, std::uint64_t before_ms) {
  // Appended, not concatenated: GCC 12 at -O2 takes `"." + name` for a copy
  // of overlapping bytes (-Wrestrict).
  std::string prefix(1, '.');
  prefix += name;
  prefix += ".tmp.";
  std::error_code ec;
  std::vector<fs::path> dead;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code info_ec;
    const auto info = platform::entry_info(it->path(), info_ec);
    if (!info_ec && info.type == platform::EntryType::Regular && info.modified_ms < before_ms)
      dead.push_back(it->path());
  }
  for (const auto& path : dead) remove_file(path);
}

// Local time "%Y-%m-%dT%H:%M:%S", the form of a job's startedAt and endedAt.
std::string local_time_text(std::uint64_t ms) {
  auto local = platform::local_time_at(ms);
  if (!local) return std::to_string(ms);
  return platform::date_time_text(*local);
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}

// The job of a folder's recording that has none: the one the enqueue meant,
// else one read from the MP4 and its last write.
UploadJob orphan_job(const fs::path& folder, const std::string& id,
                     const platform::EntryInfo& recording) {
  const auto path = folder / kRecordingName;
  if (auto next = read_next_job(folder, id)) {
    next->localPath = text::lossy_utf8(path.string());
    next->fileSizeBytes = recording.size;
    return std::move(*next);
  }
  const std::uint64_t ended_ms = recording.modified_ms;
  const auto length_ms = mp4_duration_ms(path);
  const std::uint64_t duration =
      length_ms ? std::max<std::uint64_t>((*length_ms + 500) / 1000, 1) : 0;
  const std::uint64_t started_ms = ended_ms > duration * 1000 ? ended_ms - duration * 1000 : 0;
  const std::string startedAt = local_time_text(started_ms);
  const std::string endedAt = local_time_text(ended_ms);
  return new_upload_job({
      .id = id,
      .label = recording_label(startedAt, endedAt, duration),
      .localPath = text::lossy_utf8(path.string()),
      .fileSizeBytes = recording.size,
      .durationSeconds = duration,
      .startedAt = startedAt,
      .endedAt = endedAt,
  });
}

// The file moved is the one opened: a name swapped for anything else
// between the caller's check and the move is refused.
Result<UploadJob> enqueue_opened(const fs::path& app_data_dir,
                                 const std::function<Result<platform::PlainFile>()>& open,
                                 const RecordingToQueue& recording, const WakeSender& wake_sender,
                                 const std::optional<fs::path>& put_back) {
  if (auto s = ensure_pending_dir(app_data_dir); !s) return std::move(s).take_error();
  const std::string id = new_job_id();
  const auto folder = pending_dir(app_data_dir) / id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(error_code_text(ec));
  // The folder lasts before anything is moved into it.
  if (auto synced = platform::sync_folder(pending_dir(app_data_dir))) {
    (void)platform::remove_empty_folder(folder);
    return err(error_code_text(synced));
  }

  const auto job_for = [&](std::string localPath, std::uint64_t fileSizeBytes) {
    return new_upload_job({
        .id = id,
        .label = recording_label(recording.startedAt, recording.endedAt, recording.durationSeconds),
        .localPath = std::move(localPath),
        .fileSizeBytes = fileSizeBytes,
        .durationSeconds = recording.durationSeconds,
        .startedAt = recording.startedAt,
        .endedAt = recording.endedAt,
        .shiftId = recording.shiftId,
        .status = recording.autoUpload ? UploadStatus::Pending : UploadStatus::Ready,
        .recordingId = recording.recordingId,
        .segmentIndex = recording.segmentIndex,
    });
  };
  // Nothing but our own files is taken out with the folder.
  const auto drop_folder = [&folder] {
    remove_next_job(folder);
    remove_file(folder / kSourceMarkerName);
    remove_file(folder / kJobOwnerName);
    (void)platform::remove_empty_folder(folder);
  };
  // Before anything else of the job: no state of the folder that a kill or
  // a power cut leaves holds the recording without its owner.
  if (recording.owner)
    if (auto owned = save_job_owner(app_data_dir, id, *recording.owner); !owned) {
      drop_folder();
      return std::move(owned).take_error();
    }
  write_next_job(folder, job_for({}, 0));

  auto opened = open();
  if (!opened) {
    drop_folder();
    return std::move(opened).take_error();
  }
  if (auto marked = json::write_file_replacing(folder / kSourceMarkerName, opened->path().string());
      !marked) {
    fs::remove_all(folder, ec);
    return err(kMoveFailed + marked.error());
  }
  const auto target = folder / kRecordingName;
  bool swapped = false;
  bool copying = false;
  // Whether the source's removal may not last: then the marker stays for the
  // next start, which removes a source a power cut brought back.
  std::error_code source_flush;
  if (!platform::move_plain_file(*opened, target, &swapped, &source_flush)) {
    if (swapped) {
      drop_folder();
      return err(kInvalidRecordingPath);
    }
    copying = true;
    auto copied = copy_through_part(opened->handle(), folder / kPartialCopyName, target);
    if (!copied) {
      fs::remove_all(folder, ec);
      return err(kMoveFailed + copied.error());
    }
  }
  test_point("enqueue-moved", folder);
  std::uint64_t size = fs::file_size(target, ec);
  if (ec) size = 0;

  UploadJob job = job_for(text::lossy_utf8(target.string()), size);
  if (auto s = save_job(app_data_dir, job); !s) {
    // The recording stays, or goes back, where the caller had it, so that
    // its hand-over can be tried again and the folder is never also taken
    // for an orphan. Should the way back fail, the folder stays for the
    // start-up adoption.
    if (copying) {
      fs::remove_all(folder, ec);
    } else if (put_back) {
      ec = platform::replace_file(target, *put_back);  // the way it came, on one file system
      if (!ec) fs::remove_all(folder, ec);
    }
    return std::move(s).take_error();
  }
  test_point("enqueue-saved", folder);
  if (copying) {
    source_flush = platform::remove_plain_file(*opened);
    test_point("move-source-removed", folder);
  }
  if (source_flush) {
    log::warning("A queued recording's source may come back: " + error_code_text(source_flush));
  } else {
    // Lost to a power cut, these two are removed again at the next start.
    remove_file(folder / kSourceMarkerName);
    remove_next_job(folder);
  }
  test_point("enqueue-done", folder);
  if (recording.autoUpload) wake_upload_worker(wake_sender);
  return job;
}

}  // namespace

Result<UploadJob> enqueue_recording(const fs::path& app_data_dir, const fs::path& file,
                                    const RecordingToQueue& recording,
                                    const WakeSender& wake_sender) {
  auto open = [&]() -> Result<platform::PlainFile> {
    platform::OpenFailure why;
    auto opened = platform::open_plain_file(file, &why);
    if (opened) return opened;
    return err(kMoveFailed + (why.refused ? opened.error() : json::os_error_text(why.code)));
  };
  return enqueue_opened(app_data_dir, open, recording, wake_sender, file);
}

Result<UploadJob> enqueue_recording(const fs::path& app_data_dir, platform::PlainFile file,
                                    const RecordingToQueue& recording,
                                    const WakeSender& wake_sender) {
  auto open = [&]() -> Result<platform::PlainFile> { return std::move(file); };
  return enqueue_opened(app_data_dir, open, recording, wake_sender, std::nullopt);
}

Status remove_job_dir(const fs::path& app_data_dir, std::string_view job_id) {
  if (auto s = check_job_id(job_id); !s) return s;
  const auto folder = pending_dir(app_data_dir) / fs::path(std::string(job_id));
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (!fs::exists(status)) return {};
  if (fs::is_directory(status)) {
    finish_move(folder);
    // Everything else before "job.json", and flushed before it goes: a
    // folder that a kill or a power cut leaves half removed keeps its
    // (completed) job file, so the start-up recovery never takes its
    // recording for one whose job was lost.
    for (const auto& name : folder_names(folder)) {
      if (name == kJobName) continue;
      fs::remove_all(folder / name, ec);
      if (ec) break;
    }
    if (!ec) ec = platform::sync_folder(folder);
  }
  if (!ec) fs::remove_all(folder, ec);
  // Another removal of the same folder (the start-up scan's) is no failure.
  if (ec && fs::exists(fs::symlink_status(folder))) return err(error_code_text(ec));
  return {};
}

Result<std::vector<UploadJob>> adopt_orphaned_recordings(const fs::path& app_data_dir,
                                                         std::uint64_t before_ms, bool autoUpload,
                                                         const WakeSender& wake_sender) {
  if (auto s = ensure_pending_dir(app_data_dir); !s) return std::move(s).take_error();
  std::vector<UploadJob> adopted;
  const auto dir = pending_dir(app_data_dir);
  for (const auto& name : folder_names(dir)) {
    if (!is_plain_job_id(name) || !text::is_valid_utf8(name)) continue;
    const auto folder = dir / name;
    std::error_code ec;
    const auto folder_info = platform::entry_info(folder, ec);
    if (ec || folder_info.type != platform::EntryType::Folder) continue;
    for (const char* written : {kJobName, kNextJobName, kSourceMarkerName, kJobOwnerName})
      remove_dead_copies(folder, written, before_ms);
    (void)platform::entry_info(folder / kJobName, ec);
    if (!ec) {
      // A written job file settles the folder whenever it was written: a
      // move cut off after it is finished, and a finished job whose removal
      // a kill cut off goes.
      finish_move(folder);
      if (auto job = load_job(app_data_dir, name); job && job->status == UploadStatus::Completed)
        (void)remove_job_dir(app_data_dir, name);
      continue;
    }
    if (ec != std::errc::no_such_file_or_directory) continue;
    // A folder this run created or changed may be an enqueue under way.
    if (folder_info.modified_ms >= before_ms) continue;

    const auto recording = folder / kRecordingName;
    auto info = platform::entry_info(recording, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      // Cut off before the move, the source still counts: moved in again,
      // whatever its name, or, when the marker names none of ours, left
      // where it was and the folder goes.
      auto source = marked_source(folder);
      if (!source) {
        fs::remove_all(folder, ec);
        continue;
      }
      if (!move_in(*source, recording)) continue;  // tried again at the next start
      info = platform::entry_info(recording, ec);
    }
    if (ec || info.type != platform::EntryType::Regular) continue;
    // A copy still under way beside a whole recording is of nothing.
    remove_file(folder / kPartialCopyName);

    UploadJob job = orphan_job(folder, name, info);
    job.status = autoUpload ? UploadStatus::Pending : UploadStatus::Ready;
    // One folder that cannot be settled now is tried again at the next
    // start; the others go on, or the left-over scan would take the sources
    // they hold for left-overs of their own.
    if (auto s = save_job(app_data_dir, job); !s) {
      log::error("Job folder " + name + " not adopted: " + s.error());
      continue;
    }
    finish_move(folder);
    adopted.push_back(std::move(job));
  }
  if (autoUpload && !adopted.empty()) wake_upload_worker(wake_sender);
  return adopted;
}

Result<std::vector<fs::path>> unsettled_sources(const fs::path& app_data_dir) {
  if (auto s = ensure_pending_dir(app_data_dir); !s) return std::move(s).take_error();
  const auto dir = pending_dir(app_data_dir);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(error_code_text(ec));
  std::vector<fs::path> held;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto folder = it->path();
    std::error_code info_ec;
    if (platform::entry_info(folder, info_ec).type != platform::EntryType::Folder || info_ec)
      continue;
    if (!platform::is_own_regular_file(folder / kSourceMarkerName)) continue;
    // A folder whose job file is written still holds its source until the
    // marker goes (finish_move), as one without does.
    if (auto text = json::read_file(folder / kSourceMarkerName))
      held.push_back(fs::path(*text).lexically_normal());
  }
  if (ec) return err(error_code_text(ec));
  return held;
}

}  // namespace quorvel::upload
