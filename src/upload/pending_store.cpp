#include "upload/pending_store.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/log.hpp"
#include "common/test_points.hpp"
#include "common/text.hpp"
#include "json/text_file.hpp"
#include "platform/files.hpp"

namespace quorvel::upload {

namespace fs = std::filesystem;

std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return json::os_error_text(ec.value());
  return ec.message();
}

namespace {

std::string hour_minute(std::string_view t) {
  if (t.size() >= 16 && text::is_char_boundary(t, 11) && text::is_char_boundary(t, 16))
    return std::string(t.substr(11, 5));
  return "--:--";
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
  log::warning("Skipped the job folder " + text::lossy_utf8(folder.string()) + ": " + why);
}

}  // namespace

fs::path pending_dir(const fs::path& app_data_dir) { return app_data_dir / "pending"; }

Status ensure_pending_dir(const fs::path& app_data_dir) {
  std::error_code ec;
  // Made here, it lasts before any job folder in it is counted on.
  if (fs::create_directories(pending_dir(app_data_dir), ec))
    (void)platform::sync_folder(app_data_dir);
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

Status save_job(const fs::path& app_data_dir, const UploadJob& job, json::Flush flush) {
  if (auto s = check_job_id(job.id); !s) return s;
  const auto file = job_file_path(app_data_dir, job.id);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return err(error_code_text(ec));
  return json::write_file_replacing(file, upload_job_to_pretty_json(job), json::FileAccess::Shared,
                                    flush);
}

Result<std::optional<std::string>> load_job_owner(const fs::path& app_data_dir,
                                                  std::string_view job_id) {
  if (auto s = check_job_id(job_id); !s) return std::move(s).take_error();
  const auto file = pending_dir(app_data_dir) / fs::path(std::string(job_id)) / kJobOwnerName;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return std::optional<std::string>();
  auto bytes = json::read_file(file);
  if (!bytes) return std::move(bytes).take_error();
  auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("userId") ||
      !parsed["userId"].is_string())
    return err("The job's owner does not read.");
  return std::optional<std::string>(parsed["userId"].get<std::string>());
}

Status save_job_owner(const fs::path& app_data_dir, std::string_view job_id,
                      const std::string& user_id) {
  if (auto s = check_job_id(job_id); !s) return s;
  return json::write_file_replacing(
      pending_dir(app_data_dir) / fs::path(std::string(job_id)) / kJobOwnerName,
      nlohmann::json{{"userId", user_id}}.dump());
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

std::unique_lock<std::mutex> lock_job_updates() {
  static std::mutex* updates = new std::mutex;  // never destroyed: detached threads update jobs
  return std::unique_lock(*updates);
}

namespace {
// The job files the "Upload all" runs under way have started, under the
// job-update lock: a row's own click on one of them joins the run.
std::multiset<fs::path>& started_by_runs() {
  static auto* started = new std::multiset<fs::path>;  // never destroyed, as the lock
  return *started;
}
}  // namespace

Result<UploadJob> start_upload_job(const fs::path& app_data_dir, std::string_view job_id,
                                   const WakeSender& wake_sender) {
  auto update = lock_job_updates();
  auto job = load_job(app_data_dir, job_id);
  if (!job) return job;
  if (job->status != UploadStatus::Ready) {
    // Started by the "Upload all" under way: what the click asked for, and
    // the run's wake covers it.
    if (started_by_runs().contains(job_file_path(app_data_dir, job_id))) return job;
    return err("Only ready chunks can be uploaded manually.");
  }
  job->status = UploadStatus::Pending;
  job->lastError.reset();
  job->nextRetryAt.reset();
  if (job->attempts >= MAX_UPLOAD_ATTEMPTS) job->attempts = 0;
  // Lost, the job is "ready" again and is clicked again.
  if (auto s = save_job(app_data_dir, *job, json::Flush::No); !s) return std::move(s).take_error();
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
  // files of a round are written as one batch, and one wake ends the run:
  // the worker's next pass takes every started job. A pass per job would
  // make a long queue take minutes. Between rounds the lock is free, so a registration's save (a
  // stop's final scan) waits for one round, not for the whole queue.
  std::uint32_t started = 0;
  std::optional<Status> failed;
  std::vector<fs::path> marked;
  for (std::size_t from = 0; from < ready.size() && !failed; from += kJobsPerRound) {
    std::vector<std::pair<fs::path, std::string>> files;
    // From a round's first read to its last write: a registration saved in
    // between would otherwise be written over with the copy read before it.
    auto update = lock_job_updates();
    for (std::size_t i = from; i < std::min(ready.size(), from + kJobsPerRound); ++i) {
      // Gone since the listing (its row's click uploaded it, and its folder
      // went), or no longer loading: no job of the run, as for the listing.
      auto job = load_job(app_data_dir, ready[i]->id);
      if (!job) continue;
      // No longer ready since the listing: a row's own click (or a retry)
      // started it, and it is not this run's to start.
      if (job->status != UploadStatus::Ready) continue;
      job->status = UploadStatus::Pending;
      job->lastError.reset();
      job->nextRetryAt.reset();
      if (job->attempts >= MAX_UPLOAD_ATTEMPTS) job->attempts = 0;
      files.emplace_back(job_file_path(app_data_dir, job->id), upload_job_to_pretty_json(*job));
    }
    // Not flushed: a job still "ready" after a power cut is started again by
    // the next click, and a flush per job made a long queue take minutes.
    auto written = json::write_files_replacing(files, json::Flush::No);
    for (std::size_t i = 0; i < written.replaced; ++i) {
      started_by_runs().insert(files[i].first);
      marked.push_back(files[i].first);
    }
    update.unlock();
    started += static_cast<std::uint32_t>(written.replaced);
    if (!written.status) failed = std::move(written.status);
    test_point("start-all-round", pending_dir(app_data_dir));
  }
  {
    auto update = lock_job_updates();
    for (const auto& file : marked) started_by_runs().erase(started_by_runs().find(file));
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
  // Lost, the job is as it was and Retry is clicked again.
  if (auto s = save_job(app_data_dir, *job, json::Flush::No); !s) return std::move(s).take_error();
  update.unlock();
  wake_upload_worker(wake_sender);
  return job;
}

}  // namespace quorvel::upload
