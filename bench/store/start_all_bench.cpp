// "Upload all" over a queue of many ready jobs, through the real command
// table, command runtime, upload worker and tray tooltip refresh, with a
// stand-in main thread (no tray is shown, the text is made all the same). It
// measures the time to answer and the longest stall of the serial command
// thread and of the main thread, each found by a probe that posts an empty
// task every 2 ms and times how long it waits to run. Beside it, in the same
// run, the batch as it was with every job file and folder flushed.
//
//   QUORVEL_BENCH_START_ALL_FLUSHED=0 leaves that out (it takes minutes on a
//   slow disk); QUORVEL_BENCH_START_ALL_BEFORE=N adds the per-job way for N jobs.
//
//   bench_start_all [jobs...]     prints ROW|figure|value|baseline|ratio|note lines
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_runtime.hpp"
#include "app/commands.hpp"
#include "app/exit.hpp"
#include "app/tray.hpp"
#include "hour_job.hpp"
#include "json/text_file.hpp"
#include "shell/app_hooks.hpp"
#include "support/fake_backend.hpp"
#include "upload/pending_store.hpp"
#include "upload/upload_worker.hpp"

namespace fs = std::filesystem;
using namespace quorvel;
using Clock = std::chrono::steady_clock;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

fs::path make_queue(int jobs) {
  std::string pattern = (fs::temp_directory_path() / "quorvel-bench-start-all-XXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  for (int i = 0; i < jobs; ++i) {
    auto job = bench::hour_job();
    job.createdAt = std::to_string(1714640400000LL + i);
    job.segmentIndex = static_cast<std::uint32_t>(i);
    job.timeRegistered = true;
    job.recordingId = "rec";
    job.status = upload::UploadStatus::Ready;
    auto folder = root / "pending" / job.id;
    fs::create_directories(folder);
    std::ofstream(folder / "job.json", std::ios::binary) << upload::upload_job_to_pretty_json(job);
  }
  // What the writes left in memory is on disk before the clock starts.
  std::system("sync");
  return root;
}

// Posts an empty task every 2 ms through `post` and keeps the longest wait.
class StallProbe {
 public:
  explicit StallProbe(std::function<bool(std::function<void()>)> post)
      : post_(std::move(post)), thread_([this] { run(); }) {}
  ~StallProbe() {
    stop_ = true;
    thread_.join();
  }
  // The longest wait since the last reset, in ms.
  double take_longest() { return longest_us_.exchange(0) / 1000.0; }

 private:
  void run() {
    while (!stop_) {
      auto ran = std::make_shared<std::promise<void>>();
      auto done = ran->get_future();
      const auto posted = Clock::now();
      if (!post_([ran] { ran->set_value(); })) return;
      done.wait();
      const auto waited = static_cast<long>(ms_between(posted, Clock::now()) * 1000.0);
      long seen = longest_us_.load();
      while (waited > seen && !longest_us_.compare_exchange_weak(seen, waited)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::function<bool(std::function<void()>)> post_;
  std::atomic<bool> stop_{false};
  std::atomic<long> longest_us_{0};
  std::thread thread_;
};

struct Figures {
  double answer_ms = 0;
  double command_stall_ms = 0;
  double main_stall_ms = 0;
  double idle_command_stall_ms = 0;
  double idle_main_stall_ms = 0;
  bool answered = false;
  std::string answer;
};

enum class Way { Batch, FlushedBatch, PerJob };

// The batch as it was before its writes went unflushed: rounds of 16 jobs,
// each job file and each job folder flushed, one wake at the end.
std::uint32_t flushed_batch(const fs::path& root, const upload::WakeSender& sender) {
  std::uint32_t started = 0;
  auto listed = upload::list_jobs(root);
  if (!listed) return 0;
  for (std::size_t from = 0; from < listed->size(); from += 16) {
    std::vector<std::pair<fs::path, std::string>> files;
    auto update = upload::lock_job_updates();
    for (std::size_t i = from; i < std::min(listed->size(), from + 16); ++i) {
      auto job = upload::load_job(root, (*listed)[i].id);
      if (!job || job->status != upload::UploadStatus::Ready) continue;
      job->status = upload::UploadStatus::Pending;
      files.emplace_back(upload::job_file_path(root, job->id), upload::upload_job_to_pretty_json(*job));
    }
    started += static_cast<std::uint32_t>(
        json::write_files_replacing(files, json::Flush::ToDisk).replaced);
  }
  if (started > 0) upload::wake_upload_worker(sender);
  return started;
}

// One "Upload all" on a fresh queue. Way::PerJob runs it the way it was done
// two rounds ago: on the command thread with a flushed write and a wake per
// job, and each tooltip refresh counting the queue on the main thread;
// Way::FlushedBatch the batch of the last round, on the command thread.
Figures measure(int jobs, Way way, std::chrono::seconds limit) {
  const bool per_job = way == Way::PerJob;
  const fs::path root = make_queue(jobs);
  auto [app, backend] = testing::make_fake_app();
  auto slot = std::make_shared<upload::UploadSessionSlot>();
  if (per_job) {
    // As the tray did: each refresh counted the queue on the main thread.
    app_hooks().refresh_tray_tooltip = [root](const shell::AppHandle& a) {
      (void)a.post_to_main([root] { (void)upload::count_pending_jobs(root); });
    };
  } else {
    app::install_work_sources();
    app_hooks().refresh_tray_tooltip = app::refresh_tray_tooltip;
  }
  auto handles = upload::start_upload_worker(app, root, slot);
  app.manage(std::make_shared<upload::UploadState>(
      upload::UploadState{handles.wake_sender, handles.pass_running, root, slot}));

  Figures f;
  {
    StallProbe main_probe(
        [b = backend](std::function<void()> t) { return b->post_to_main(std::move(t)); });
    StallProbe command_probe([](std::function<void()> t) {
      app::post_to_command_thread(std::move(t));
      return true;
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    f.idle_main_stall_ms = main_probe.take_longest();
    f.idle_command_stall_ms = command_probe.take_longest();

    auto answer = std::make_shared<std::promise<std::string>>();
    auto answered = answer->get_future();
    const auto start = Clock::now();
    if (way == Way::FlushedBatch) {
      app::post_to_command_thread([root, sender = handles.wake_sender, answer] {
        answer->set_value(std::to_string(flushed_batch(root, sender)));
      });
    } else if (per_job) {
      app::post_to_command_thread([root, sender = handles.wake_sender, answer] {
        std::uint32_t started = 0;
        if (auto listed = upload::list_jobs(root))
          for (const auto& job : *listed)
            if (job.status == upload::UploadStatus::Ready &&
                upload::start_upload_job(root, job.id, sender))
              ++started;
        answer->set_value(std::to_string(started));
      });
    } else {
      shell::CommandCall call{"start_all_ready_uploads_cmd", nlohmann::json::object(), "main", app,
                              shell::Responder([answer](bool ok, std::string text) {
                                answer->set_value((ok ? "" : "error: ") + text);
                              })};
      app::dispatch_command(call);
    }
    const auto deadline = start + limit;
    f.answered = answered.wait_until(deadline) == std::future_status::ready;
    f.answer_ms = ms_between(start, Clock::now());
    if (f.answered) f.answer = answered.get();
    // The aftermath: the worker's passes and their tooltip refreshes, until
    // the worker has been idle for a second or the time is up.
    auto idle_since = Clock::now();
    while (Clock::now() < deadline && ms_between(idle_since, Clock::now()) < 1000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::lock_guard lock(handles.pass_running->mutex);
      if (handles.pass_running->running) idle_since = Clock::now();
    }
    f.main_stall_ms = main_probe.take_longest();
    f.command_stall_ms = command_probe.take_longest();
  }
  app_hooks().refresh_tray_tooltip = nullptr;
  std::error_code ec;
  fs::remove_all(root, ec);
  return f;
}

double list_ms(int jobs) {
  const fs::path root = make_queue(jobs);
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    (void)upload::list_jobs(root);
    times.push_back(ms_between(start, Clock::now()));
  }
  std::sort(times.begin(), times.end());
  std::error_code ec;
  fs::remove_all(root, ec);
  return times[1];
}

void row(const std::string& figure, double value, double baseline, const std::string& note) {
  std::printf("ROW|%s|%.1f|%.1f|%.2f|%s\n", figure.c_str(), value, baseline,
              baseline > 0 ? value / baseline : 0.0, note.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000};
  for (int jobs : sizes) {
    const std::string n = std::to_string(jobs);
    const double listing = list_ms(jobs);
    auto f = measure(jobs, Way::Batch, std::chrono::seconds(300));
    std::fprintf(stderr, "%d jobs: answer %s after %.1f ms\n", jobs, f.answer.c_str(), f.answer_ms);
    row("Upload all, " + n + " ready jobs: time to answer (ms)", f.answer_ms, listing,
        "start_all_ready_uploads_cmd through the command table; baseline: one list_jobs of the "
        "same queue");
    row("Upload all, " + n + " ready jobs: longest wait of another command (ms)",
        f.command_stall_ms, f.idle_command_stall_ms,
        "an empty task posted to the serial command thread every 2 ms, from the call until the "
        "worker rests; baseline: the same probe over 1 s before the call");
    row("Upload all, " + n + " ready jobs: longest stall of the main thread (ms)", f.main_stall_ms,
        f.idle_main_stall_ms,
        "the same probe on the main thread, where the tray tooltip is set after every worker "
        "pass; baseline as above");
    if (const char* flushed = std::getenv("QUORVEL_BENCH_START_ALL_FLUSHED");
        !flushed || std::string(flushed) != "0") {
      auto was = measure(jobs, Way::FlushedBatch, std::chrono::seconds(300));
      std::fprintf(stderr, "%d jobs, flushed batch: answer %s after %.1f ms\n", jobs,
                   was.answer.c_str(), was.answer_ms);
      row("Upload all, " + n + " ready jobs: time to answer, each file flushed (ms)", was.answer_ms,
          f.answer_ms,
          std::string(was.answered ? "" : "not answered within 300 s; ") +
              "the batch with every job file and folder flushed, on the command thread; "
              "baseline: the batch as built, in the same run");
    }
  }
  // The way it was done before, for the smaller queue only: a flushed write
  // and a wake, so a worker pass, per job.
  if (const char* before = std::getenv("QUORVEL_BENCH_START_ALL_BEFORE"); before && *before) {
    const int jobs = std::atoi(before);
    const std::string n = std::to_string(jobs);
    auto now = measure(jobs, Way::Batch, std::chrono::seconds(300));
    auto was = measure(jobs, Way::PerJob, std::chrono::seconds(300));
    row("Upload all, " + n + " ready jobs: time to answer, per-job way (ms)", was.answer_ms,
        now.answer_ms,
        std::string(was.answered ? "" : "not answered within 300 s; ") +
            "the per-job way (a write and a wake per job, on the command thread); "
            "baseline: the batch in the same run");
    row("Upload all, " + n + " ready jobs: longest main-thread stall, per-job way (ms)",
        was.main_stall_ms, now.main_stall_ms, "as above; baseline: the batch in the same run");
  }
  return 0;
}
