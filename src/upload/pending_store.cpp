#include "upload/pending_store.hpp"

#include <algorithm>
#include <ctime>
#include <functional>
#include <system_error>

#include "common/test_points.hpp"
#include "common/text.hpp"
#include "json/text_file.hpp"
#include "platform/files.hpp"
#include "upload/mp4_duration.hpp"
#include "upload/own_recording.hpp"

namespace quorvel::upload {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPartialCopyName = "recording.mp4.part";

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
    fs::rename(part, to, ec);
    if (ec) copied = err(error_code_text(ec));
  }
  if (!copied) fs::remove(part, ec);
  return copied;
}

// Renames `from` to `to`; across file systems copies it through `part`,
// then deletes `from` (a failed delete is ignored).
Status move_recording(const fs::path& from, const fs::path& to, const fs::path& part) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  {
    const platform::FileHandle in = platform::open_for_reading(from, platform::Links::Refuse, ec);
    if (ec) return err(error_code_text(ec));
    if (auto copied = copy_through_part(in, part, to); !copied) return copied;
  }
  fs::remove(from, ec);
  return {};
}

// Local time "%Y-%m-%dT%H:%M:%S", the form of a job's startedAt and endedAt.
std::string local_time_text(std::uint64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm local {};
  char text[64];
  if (!::localtime_r(&t, &local) ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local) == 0)
    return std::to_string(ms);
  return text;
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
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
    // Everything else before "job.json": a folder that a kill leaves half
    // removed keeps its (completed) job file, so the start-up recovery never
    // takes its recording for one whose job was lost.
    for (const auto& name : folder_names(folder)) {
      if (name == "job.json") continue;
      fs::remove_all(folder / name, ec);
      if (ec) return err(error_code_text(ec));
    }
  }
  fs::remove_all(folder, ec);
  if (ec) return err(error_code_text(ec));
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
    if (!job || job->status == UploadStatus::Completed) continue;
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
                                 std::uint64_t durationSeconds, std::string startedAt,
                                 std::string endedAt, std::optional<std::string> shiftId,
                                 std::optional<std::string> recordingId,
                                 std::optional<std::uint32_t> segmentIndex, bool autoUpload,
                                 const WakeSender& wake_sender,
                                 const std::optional<fs::path>& put_back) {
  if (auto s = ensure_pending_dir(app_data_dir); !s) return std::move(s).take_error();
  const std::string id = new_job_id();
  const auto folder = pending_dir(app_data_dir) / id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return err(error_code_text(ec));

  auto recording = open();
  if (!recording) return std::move(recording).take_error();
  const auto target = folder / "recording.mp4";
  bool swapped = false;
  if (!platform::move_plain_file(*recording, target, &swapped)) {
    if (swapped) {
      (void)platform::remove_empty_folder(folder);
      return err(kInvalidRecordingPath);
    }
    // Across file systems: copy under a passing name, so that "recording.mp4"
    // in a job folder is always whole, then delete the source (a failed
    // delete is ignored).
    if (auto copied = copy_through_part(recording->handle(), folder / kPartialCopyName, target);
        !copied)
      return err(kMoveFailed + copied.error());
    platform::remove_plain_file(*recording);
  }
  test_point("enqueue-moved", folder);
  std::uint64_t size = fs::file_size(target, ec);
  if (ec) size = 0;

  std::string label = recording_label(startedAt, endedAt, durationSeconds);
  UploadJob job =
      new_upload_job(id, std::move(label), text::lossy_utf8(target.native()), size, durationSeconds,
                     std::move(startedAt), std::move(endedAt), std::move(shiftId));
  job.recordingId = std::move(recordingId);
  job.segmentIndex = segmentIndex;
  job.status = autoUpload ? UploadStatus::Pending : UploadStatus::Ready;
  if (auto s = save_job(app_data_dir, job); !s) {
    // The recording goes back where the caller had it, so that its hand-over
    // can be tried again and the folder is never also taken for an orphan.
    // Should that fail too, the folder stays for the start-up adoption.
    if (put_back) {
      auto part = *put_back;
      part += ".part";
      if (move_recording(target, *put_back, part)) fs::remove_all(folder, ec);
    }
    return std::move(s).take_error();
  }
  test_point("enqueue-saved", folder);
  if (autoUpload) wake_upload_worker(wake_sender);
  return job;
}

}  // namespace

Result<UploadJob> enqueue_recording(const fs::path& app_data_dir, const fs::path& recording,
                                    std::uint64_t durationSeconds, std::string startedAt,
                                    std::string endedAt, std::optional<std::string> shiftId,
                                    std::optional<std::string> recordingId,
                                    std::optional<std::uint32_t> segmentIndex, bool autoUpload,
                                    const WakeSender& wake_sender) {
  auto open = [&]() -> Result<platform::PlainFile> {
    platform::OpenFailure why;
    auto file = platform::open_plain_file(recording, &why);
    if (file) return file;
    return err(kMoveFailed + (why.refused ? file.error() : json::os_error_text(why.code)));
  };
  return enqueue_opened(app_data_dir, open, durationSeconds, std::move(startedAt),
                        std::move(endedAt), std::move(shiftId), std::move(recordingId),
                        segmentIndex, autoUpload, wake_sender, recording);
}

Result<UploadJob> enqueue_recording(const fs::path& app_data_dir, platform::PlainFile recording,
                                    std::uint64_t durationSeconds, std::string startedAt,
                                    std::string endedAt, std::optional<std::string> shiftId,
                                    std::optional<std::string> recordingId,
                                    std::optional<std::uint32_t> segmentIndex, bool autoUpload,
                                    const WakeSender& wake_sender) {
  auto open = [&]() -> Result<platform::PlainFile> { return std::move(recording); };
  return enqueue_opened(app_data_dir, open, durationSeconds, std::move(startedAt),
                        std::move(endedAt), std::move(shiftId), std::move(recordingId),
                        segmentIndex, autoUpload, wake_sender, std::nullopt);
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
    // A folder this run created or changed may be an enqueue under way.
    if (folder_info.modified_ms >= before_ms) continue;
    (void)platform::entry_info(folder / "job.json", ec);
    if (ec != std::errc::no_such_file_or_directory) continue;

    const auto part = folder / kPartialCopyName;
    if (platform::entry_info(part, ec).type == platform::EntryType::Regular)
      fs::remove(part, ec);  // its source is still where it was
    const auto recording = folder / "recording.mp4";
    const auto info = platform::entry_info(recording, ec);
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) (void)platform::remove_empty_folder(folder);
      continue;
    }
    if (info.type != platform::EntryType::Regular) continue;

    const std::uint64_t ended_ms = info.modified_ms;
    const auto length_ms = mp4_duration_ms(recording);
    const std::uint64_t duration =
        length_ms ? std::max<std::uint64_t>((*length_ms + 500) / 1000, 1) : 0;
    const std::uint64_t started_ms = ended_ms > duration * 1000 ? ended_ms - duration * 1000 : 0;
    std::string startedAt = local_time_text(started_ms);
    std::string endedAt = local_time_text(ended_ms);
    // Built first: the arguments below move the two times away.
    std::string label = recording_label(startedAt, endedAt, duration);
    UploadJob job =
        new_upload_job(name, std::move(label), text::lossy_utf8(recording.native()), info.size,
                       duration, std::move(startedAt), std::move(endedAt), std::nullopt);
    job.status = autoUpload ? UploadStatus::Pending : UploadStatus::Ready;
    if (auto s = save_job(app_data_dir, job); !s) return std::move(s).take_error();
    adopted.push_back(std::move(job));
  }
  if (autoUpload && !adopted.empty()) wake_upload_worker(wake_sender);
  return adopted;
}

Result<UploadJob> start_upload_job(const fs::path& app_data_dir, std::string_view job_id,
                                   const WakeSender& wake_sender) {
  auto job = load_job(app_data_dir, job_id);
  if (!job) return job;
  if (job->status != UploadStatus::Ready) return err("Only ready chunks can be uploaded manually.");
  job->status = UploadStatus::Pending;
  job->lastError.reset();
  job->nextRetryAt.reset();
  if (auto s = save_job(app_data_dir, *job); !s) return std::move(s).take_error();
  wake_upload_worker(wake_sender);
  return job;
}

Result<std::uint32_t> start_all_ready_jobs(const fs::path& app_data_dir,
                                           const WakeSender& wake_sender) {
  auto jobs = list_jobs(app_data_dir);
  if (!jobs) return std::move(jobs).take_error();
  std::uint32_t started = 0;
  for (const auto& job : *jobs) {
    if (job.status != UploadStatus::Ready) continue;
    auto s = start_upload_job(app_data_dir, job.id, wake_sender);
    if (!s) return std::move(s).take_error();
    ++started;
  }
  return started;
}

Result<UploadJob> reset_job_for_retry(const fs::path& app_data_dir, std::string_view job_id,
                                      const WakeSender& wake_sender) {
  auto job = load_job(app_data_dir, job_id);
  if (!job) return job;
  job->status = UploadStatus::Pending;
  job->attempts = 0;
  job->nextRetryAt.reset();
  job->lastError.reset();
  if (auto s = save_job(app_data_dir, *job); !s) return std::move(s).take_error();
  wake_upload_worker(wake_sender);
  return job;
}

}  // namespace quorvel::upload
