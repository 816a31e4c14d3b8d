#include "upload/pending_store.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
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

namespace quorvel::upload {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPartialCopyName = "recording.mp4.part";
// A recorder segment's job as it will be, written before its recording is
// moved in: a kill between the move and the job file then still leaves which
// segment of which recording the folder holds.
constexpr const char* kSegmentOrigin = "segment.json";

void write_segment_origin(const fs::path& folder, UploadJob origin) {
  origin.localPath.clear();
  origin.fileSizeBytes = 0;
  // Without it an orphan is still adopted, only as a recording of its own.
  (void)json::write_file_replacing(folder / kSegmentOrigin, upload_job_to_pretty_json(origin));
}

std::optional<UploadJob> read_segment_origin(const fs::path& folder) {
  std::error_code ec;
  const auto info = platform::entry_info(folder / kSegmentOrigin, ec);
  if (ec || info.type != platform::EntryType::Regular) return std::nullopt;
  auto bytes = json::read_file(folder / kSegmentOrigin);
  if (!bytes) return std::nullopt;
  auto job = upload_job_from_json(*bytes);
  if (!job || !job->segmentIndex) return std::nullopt;
  return std::move(*job);
}

void remove_segment_origin(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / kSegmentOrigin, ec);
}

constexpr const char* kSourceMarkerName = "recording.source";

std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return json::os_error_text(ec.value());
  return ec.message();
}

fs::path pending_dir(const fs::path& app_data_dir) { return app_data_dir / "pending"; }

std::string hour_minute(std::string_view t) {
  if (t.size() >= 16 && text::is_char_boundary(t, 11) && text::is_char_boundary(t, 16))
    return std::string(t.substr(11, 5));
  return "--:--";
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
// always whole; a failed copy leaves no `part` behind.
Status copy_through_part(const platform::FileHandle& in, const fs::path& part, const fs::path& to) {
  auto copied = copy_file_durably(in, part);
  std::error_code ec;
  if (copied) {
    test_point("move-copied", part);
    fs::rename(part, to, ec);
    if (ec) copied = err(error_code_text(ec));
  }
  if (!copied) fs::remove(part, ec);
  return copied;
}

// A move across file systems is a copy, and until its source is deleted the
// job folder holds a marker naming that source. Which copy is the real one
// after a kill follows from the job file: without it the source (the folder
// goes), with it the folder's (the source goes).
std::optional<fs::path> marked_source(const fs::path& folder) {
  auto text = json::read_file(folder / kSourceMarkerName);
  if (!text || text->empty()) return std::nullopt;
  return fs::path(*text);
}

bool has_source_marker(const fs::path& folder) {
  std::error_code ec;
  (void)platform::entry_info(folder / kSourceMarkerName, ec);
  return ec != std::errc::no_such_file_or_directory;
}

// The marked source, while it still is the file that was copied as far as a
// look tells: a regular file of ours, of the copy's size when there is one.
bool is_marked_source(const fs::path& source, std::optional<std::uint64_t> copy_size) {
  std::error_code ec;
  const auto info = platform::entry_info(source, ec);
  return !ec && info.type == platform::EntryType::Regular && info.owned_by_me &&
         (!copy_size || info.size == *copy_size);
}

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
  std::error_code ec;
  const auto info = platform::entry_info(path, ec);
  if (ec || info.type != platform::EntryType::Regular) return std::nullopt;
  return info.size;
}

// The end of a copying move whose job file was written: the source goes,
// then the marker.
void finish_move(const fs::path& folder) {
  if (!has_source_marker(folder)) return;
  std::error_code ec;
  if (auto source = marked_source(folder)) {
    if (const auto size = regular_file_size(folder / "recording.mp4");
        size && is_marked_source(*source, size))
      fs::remove(*source, ec);
  }
  fs::remove(folder / kSourceMarkerName, ec);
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

// A job folder whose job file is there but does not load is skipped, and
// said once per folder in a run: every listing would say it again.
void report_unlisted(const fs::path& folder, const std::string& why) {
  // No job file yet is an enqueue under way, or the start-up scan's to settle.
  if (why == json::os_error_text(ENOENT)) return;
  static std::mutex* mutex = new std::mutex;  // never destroyed: any thread lists
  static auto* reported = new std::set<fs::path>;
  {
    std::lock_guard lock(*mutex);
    if (!reported->insert(folder).second) return;
  }
  log::warning("Skipped the job folder " + text::lossy_utf8(folder.native()) + ": " + why);
}

}  // namespace

Status ensure_pending_dir(const fs::path& app_data_dir) {
  std::error_code ec;
  fs::create_directories(pending_dir(app_data_dir), ec);
  if (ec) return err(error_code_text(ec));
  return {};
}

fs::path job_file_path(const fs::path& app_data_dir, std::string_view job_id) {
  return pending_dir(app_data_dir) / fs::path(std::string(job_id)) / "job.json";
}

Result<UploadJob> load_job(const fs::path& app_data_dir, std::string_view job_id) {
  if (auto s = check_job_id(job_id); !s) return std::move(s).take_error();
  auto bytes = json::read_file(job_file_path(app_data_dir, job_id));
  if (!bytes) return std::move(bytes).take_error();
  if (!text::is_valid_utf8(*bytes)) return err("stream did not contain valid UTF-8");
  return upload_job_from_json(*bytes);
}

Status save_job(const fs::path& app_data_dir, const UploadJob& job) {
  if (auto s = check_job_id(job.id); !s) return s;
  const auto file = job_file_path(app_data_dir, job.id);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return err(error_code_text(ec));
  return json::write_file_replacing(file, upload_job_to_pretty_json(job));
}

Status remove_job_dir(const fs::path& app_data_dir, std::string_view job_id) {
  if (auto s = check_job_id(job_id); !s) return s;
  const auto folder = pending_dir(app_data_dir) / fs::path(std::string(job_id));
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (!fs::exists(status)) return {};
  if (fs::is_directory(status)) {
    finish_move(folder);
    // Everything else before "job.json": a folder that a kill leaves half
    // removed keeps its (completed) job file, so the start-up recovery never
    // takes its recording for one whose job was lost.
    for (const auto& name : folder_names(folder)) {
      if (name == "job.json") continue;
      fs::remove_all(folder / name, ec);
      if (ec) break;
    }
  }
  if (!ec) fs::remove_all(folder, ec);
  // Another removal of the same folder (the start-up scan's) is no failure.
  if (ec && fs::exists(fs::symlink_status(folder))) return err(error_code_text(ec));
  return {};
}

Result<std::vector<UploadJob>> list_jobs(const fs::path& app_data_dir) {
  if (auto s = ensure_pending_dir(app_data_dir); !s) return std::move(s).take_error();
  std::error_code ec;
  fs::directory_iterator it(pending_dir(app_data_dir), ec);
  if (ec) return err(error_code_text(ec));
  std::vector<UploadJob> jobs;
  // The end, or an entry that cannot be read, ends the listing.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // The type readdir gave: a link, or anything that is not a folder, is no
    // job. Only where the file system gives no type does this look again.
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || type_ec || !it->is_directory(type_ec)) continue;
    auto job = load_job(app_data_dir, text::lossy_utf8(it->path().filename().string()));
    if (!job) {
      report_unlisted(it->path(), job.error());
      continue;
    }
    if (job->status == UploadStatus::Completed) continue;
    jobs.push_back(std::move(*job));
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const UploadJob& a, const UploadJob& b) {
    return a.createdAt < b.createdAt;
  });
  return jobs;
}

bool is_pending_job(const UploadJob& job) {
  if (job.status == UploadStatus::Completed) return false;
  return !(job.status == UploadStatus::Failed && job.attempts >= MAX_UPLOAD_ATTEMPTS);
}

std::uint64_t count_pending_jobs(const fs::path& app_data_dir) {
  auto jobs = list_jobs(app_data_dir);
  if (!jobs) return 0;
  return static_cast<std::uint64_t>(std::count_if(jobs->begin(), jobs->end(), is_pending_job));
}

std::string recording_label(std::string_view startedAt, std::string_view endedAt,
                            std::uint64_t durationSeconds) {
  std::string date = startedAt.size() >= 10 && text::is_char_boundary(startedAt, 10)
                         ? std::string(startedAt.substr(0, 10))
                         : std::string("Recording");
  return date + " \u00B7 " + hour_minute(startedAt) + "\u2013" + hour_minute(endedAt) + " \u00B7 " +
         std::to_string(durationSeconds) + "s";
}

namespace {

constexpr const char* kMoveFailed = "Unable to move recording into pending queue: ";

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

  // The job of the file once it is in the folder; a segment's is also kept
  // before the move (without the file), for the start-up adoption.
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
  if (recording.segmentIndex) write_segment_origin(folder, job_for({}, 0));

  // Nothing but our own files is taken out with the folder.
  const auto drop_folder = [&folder] {
    remove_segment_origin(folder);
    std::error_code ignored;
    fs::remove(folder / kSourceMarkerName, ignored);
    (void)platform::remove_empty_folder(folder);
  };
  auto opened = open();
  if (!opened) {
    drop_folder();
    return std::move(opened).take_error();
  }
  // The move gives the file its new name before the old one goes, or, across
  // file systems, copies it and leaves the source until the job file is
  // written: either way a kill can leave both names, and the marker says
  // which one counts (see marked_source).
  if (auto marked = json::write_file_replacing(folder / kSourceMarkerName, opened->path().native());
      !marked) {
    fs::remove_all(folder, ec);
    return err(kMoveFailed + marked.error());
  }
  const auto target = folder / "recording.mp4";
  bool swapped = false;
  bool copying = false;
  if (!platform::move_plain_file(*opened, target, &swapped)) {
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

  UploadJob job = job_for(text::lossy_utf8(target.native()), size);
  if (auto s = save_job(app_data_dir, job); !s) {
    // The recording stays, or goes back, where the caller had it, so that
    // its hand-over can be tried again and the folder is never also taken
    // for an orphan. Should the way back fail, the folder stays for the
    // start-up adoption.
    if (copying) {
      fs::remove_all(folder, ec);
    } else if (put_back) {
      fs::rename(target, *put_back, ec);  // the way it came, on one file system
      if (!ec) fs::remove_all(folder, ec);
    }
    return std::move(s).take_error();
  }
  test_point("enqueue-saved", folder);
  if (copying) {
    platform::remove_plain_file(*opened);
    test_point("move-source-removed", folder);
  }
  fs::remove(folder / kSourceMarkerName, ec);
  remove_segment_origin(folder);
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
    (void)platform::entry_info(folder / "job.json", ec);
    if (!ec) {
      // A written job file settles the folder whenever it was written: a
      // move cut off after it is finished (its source and the segment's note
      // go), and a finished job whose removal a kill cut off goes.
      finish_move(folder);
      remove_segment_origin(folder);
      if (auto job = load_job(app_data_dir, name); job && job->status == UploadStatus::Completed)
        (void)remove_job_dir(app_data_dir, name);
      continue;
    }
    if (ec != std::errc::no_such_file_or_directory) continue;
    // A folder this run created or changed may be an enqueue under way.
    if (folder_info.modified_ms >= before_ms) continue;

    if (has_source_marker(folder)) {
      // A copying move that a kill cut off before its job file: the source
      // still holds the recording, and its own recovery queues it.
      const auto source = marked_source(folder);
      if (source && is_marked_source(*source, regular_file_size(folder / "recording.mp4"))) {
        fs::remove_all(folder, ec);
        continue;
      }
      fs::remove(folder / kSourceMarkerName, ec);
    }
    const auto part = folder / kPartialCopyName;
    if (platform::entry_info(part, ec).type == platform::EntryType::Regular)
      fs::remove(part, ec);  // its source is still where it was
    const auto recording = folder / "recording.mp4";
    const auto info = platform::entry_info(recording, ec);
    if (ec) {
      // Nothing of value: at most what a kill left of the folder's own writes.
      if (ec == std::errc::no_such_file_or_directory) fs::remove_all(folder, ec);
      continue;
    }
    if (info.type != platform::EntryType::Regular) continue;

    const std::uint64_t ended_ms = info.modified_ms;
    const auto length_ms = mp4_duration_ms(recording);
    const std::uint64_t duration =
        length_ms ? std::max<std::uint64_t>((*length_ms + 500) / 1000, 1) : 0;
    const std::uint64_t started_ms = ended_ms > duration * 1000 ? ended_ms - duration * 1000 : 0;
    const std::string startedAt = local_time_text(started_ms);
    const std::string endedAt = local_time_text(ended_ms);
    UploadJob job = new_upload_job({
        .id = name,
        .label = recording_label(startedAt, endedAt, duration),
        .localPath = text::lossy_utf8(recording.native()),
        .fileSizeBytes = info.size,
        .durationSeconds = duration,
        .startedAt = startedAt,
        .endedAt = endedAt,
    });
    // A recorder's segment stays the segment of its recording.
    if (auto origin = read_segment_origin(folder); origin && origin->id == name) {
      job = std::move(*origin);
      job.localPath = text::lossy_utf8(recording.native());
      job.fileSizeBytes = info.size;
    }
    job.status = autoUpload ? UploadStatus::Pending : UploadStatus::Ready;
    if (auto s = save_job(app_data_dir, job); !s) return std::move(s).take_error();
    remove_segment_origin(folder);
    adopted.push_back(std::move(job));
  }
  if (autoUpload && !adopted.empty()) wake_upload_worker(wake_sender);
  return adopted;
}

std::unique_lock<std::mutex> lock_job_updates() {
  static std::mutex* updates = new std::mutex;  // never destroyed: detached threads update jobs
  return std::unique_lock(*updates);
}

Result<UploadJob> start_upload_job(const fs::path& app_data_dir, std::string_view job_id,
                                   const WakeSender& wake_sender) {
  auto update = lock_job_updates();
  auto job = load_job(app_data_dir, job_id);
  if (!job) return job;
  if (job->status != UploadStatus::Ready) return err("Only ready chunks can be uploaded manually.");
  job->status = UploadStatus::Pending;
  job->lastError.reset();
  job->nextRetryAt.reset();
  if (auto s = save_job(app_data_dir, *job); !s) return std::move(s).take_error();
  update.unlock();
  wake_upload_worker(wake_sender);
  return job;
}

namespace {
// Jobs a round of "Upload all" starts under one hold of the job-update lock.
constexpr std::size_t kJobsPerRound = 16;
}  // namespace

Result<std::uint32_t> start_all_ready_jobs(const fs::path& app_data_dir,
                                           const WakeSender& wake_sender) {
  auto jobs = list_jobs(app_data_dir);
  if (!jobs) return std::move(jobs).take_error();
  std::vector<const UploadJob*> ready;
  for (const auto& listed : *jobs)
    if (listed.status == UploadStatus::Ready) ready.push_back(&listed);
  // Each job changed as start_upload_job changes it, from a fresh read; the
  // files of a round are written together with one flush, and one wake ends
  // the batch: the worker's next pass takes every started job. Per job a
  // flushed write and a pass of its own would make a long queue take
  // minutes. Between rounds the lock is free, so a registration's save (a
  // stop's final scan) waits for one round, not for the whole queue.
  std::uint32_t started = 0;
  std::optional<Status> failed;
  for (std::size_t from = 0; from < ready.size() && !failed; from += kJobsPerRound) {
    std::vector<std::pair<fs::path, std::string>> files;
    // From a round's first read to its last write: a registration saved in
    // between would otherwise be written over with the copy read before it.
    auto update = lock_job_updates();
    for (std::size_t i = from; i < std::min(ready.size(), from + kJobsPerRound); ++i) {
      auto job = load_job(app_data_dir, ready[i]->id);
      if (!job) {
        failed = std::move(job).take_error();
        break;
      }
      if (job->status != UploadStatus::Ready) {
        failed = err("Only ready chunks can be uploaded manually.");
        break;
      }
      job->status = UploadStatus::Pending;
      job->lastError.reset();
      job->nextRetryAt.reset();
      files.emplace_back(job_file_path(app_data_dir, job->id), upload_job_to_pretty_json(*job));
    }
    auto written = json::write_files_replacing(files);
    update.unlock();
    started += static_cast<std::uint32_t>(written.replaced);
    // The write's failure comes before the job's that ended the round.
    if (!written.status) failed = std::move(written.status);
    test_point("start-all-round", pending_dir(app_data_dir));
  }
  if (started > 0) wake_upload_worker(wake_sender);
  if (failed) return std::move(*failed).take_error();
  return started;
}

Result<UploadJob> reset_job_for_retry(const fs::path& app_data_dir, std::string_view job_id,
                                      const WakeSender& wake_sender) {
  auto update = lock_job_updates();
  auto job = load_job(app_data_dir, job_id);
  if (!job) return job;
  job->status = UploadStatus::Pending;
  job->attempts = 0;
  job->nextRetryAt.reset();
  job->lastError.reset();
  if (auto s = save_job(app_data_dir, *job); !s) return std::move(s).take_error();
  update.unlock();
  wake_upload_worker(wake_sender);
  return job;
}

}  // namespace quorvel::upload
