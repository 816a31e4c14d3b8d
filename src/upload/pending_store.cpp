#include "upload/pending_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <system_error>

#include "common/test_points.hpp"
#include "common/text.hpp"
#include "json/text_file.hpp"
#include "upload/mp4_duration.hpp"
#include "upload/own_recording.hpp"

namespace quorvel::upload {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMaxUploadAttempts = 5;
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
Status copy_file_durably(int in, const fs::path& to) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return err(json::os_error_text(errno));
  auto fail = [&](int code) -> Status {
    ::close(out);
    return err(json::os_error_text(code));
  };
  char buf[1 << 16];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(in, buf, sizeof buf, at);
    if (n > 0) at += n;
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += w;
    }
  }
  if (::fsync(out) != 0) return fail(errno);
  if (::close(out) != 0) return err(json::os_error_text(errno));
  return {};
}

// Renames `from` to `to`; across file systems copies it under the passing
// name `part` first, so that `to` is always whole, then deletes `from` (a
// failed delete is ignored).
Status move_recording(const fs::path& from, const fs::path& to, const fs::path& part) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return err(json::os_error_text(errno));
  auto copied = copy_file_durably(in, part);
  ::close(in);
  if (copied && ::rename(part.c_str(), to.c_str()) != 0) copied = err(json::os_error_text(errno));
  if (!copied) {
    ::unlink(part.c_str());
    return copied;
  }
  ::unlink(from.c_str());
  return {};
}

std::uint64_t mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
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
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return names;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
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
  const auto dir = pending_dir(app_data_dir);
  DIR* listing = ::opendir(dir.c_str());
  if (!listing) return err(json::os_error_text(errno));
  std::vector<UploadJob> jobs;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;  // the end, or an entry that cannot be read
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISDIR(st.st_mode);
    }
    if (!folder) continue;
    auto job = load_job(app_data_dir, text::lossy_utf8(name));
    if (!job || job->status == UploadStatus::Completed) continue;
    jobs.push_back(std::move(*job));
  }
  ::closedir(listing);
  std::stable_sort(jobs.begin(), jobs.end(),
                   [](const UploadJob& a, const UploadJob& b) { return a.createdAt < b.createdAt; });
  return jobs;
}

bool is_pending_job(const UploadJob& job) {
  if (job.status == UploadStatus::Completed) return false;
  return !(job.status == UploadStatus::Failed && job.attempts >= kMaxUploadAttempts);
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
  return date + " \u00B7 " + hour_minute(startedAt) + "\u2013" + hour_minute(endedAt) +
         " \u00B7 " + std::to_string(durationSeconds) + "s";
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
      ::rmdir(folder.c_str());
      return err(kInvalidRecordingPath);
    }
    // Across file systems: copy under a passing name, so that "recording.mp4"
    // in a job folder is always whole, then delete the source (a failed
    // delete is ignored).
    const auto part = folder / kPartialCopyName;
    auto copied = copy_file_durably(recording->fd(), part);
    if (copied && ::rename(part.c_str(), target.c_str()) != 0)
      copied = err(json::os_error_text(errno));
    if (!copied) {
      ::unlink(part.c_str());
      return err(kMoveFailed + copied.error());
    }
    platform::remove_plain_file(*recording);
  }
  test_point("enqueue-moved", folder);
  std::uint64_t size = 0;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);

  std::string label = recording_label(startedAt, endedAt, durationSeconds);
  UploadJob job = new_upload_job(id, std::move(label), text::lossy_utf8(target.native()), size,
                                 durationSeconds, std::move(startedAt), std::move(endedAt),
                                 std::move(shiftId));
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
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A folder this run created or changed may be an enqueue under way.
    if (mtime_ms(st) >= before_ms) continue;
    if (::lstat((folder / "job.json").c_str(), &st) == 0 || errno != ENOENT) continue;

    const auto part = folder / kPartialCopyName;
    if (::lstat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      ::unlink(part.c_str());  // its source is still where it was
    const auto recording = folder / "recording.mp4";
    if (::lstat(recording.c_str(), &st) != 0) {
      if (errno == ENOENT) ::rmdir(folder.c_str());  // only ever removes an empty folder
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;

    const std::uint64_t ended_ms = mtime_ms(st);
    const auto length_ms = mp4_duration_ms(recording);
    const std::uint64_t duration = length_ms ? std::max<std::uint64_t>((*length_ms + 500) / 1000, 1) : 0;
    const std::uint64_t started_ms = ended_ms > duration * 1000 ? ended_ms - duration * 1000 : 0;
    std::string startedAt = local_time_text(started_ms);
    std::string endedAt = local_time_text(ended_ms);
    // Built first: the arguments below move the two times away.
    std::string label = recording_label(startedAt, endedAt, duration);
    UploadJob job = new_upload_job(name, std::move(label), text::lossy_utf8(recording.native()),
                                   static_cast<std::uint64_t>(st.st_size), duration,
                                   std::move(startedAt), std::move(endedAt), std::nullopt);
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
  if (job->status != UploadStatus::Ready)
    return err("Only ready chunks can be uploaded manually.");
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
