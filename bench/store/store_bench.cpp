// Listing and counting the upload queue read and parse every job file; this
// measures what the store adds on top of just reading and parsing the same
// files (folder walk, job-id checks, UTF-8 check, sorting), and how our
// strict reader compares with a general-purpose JSON parser. The listing
// command's answer (every job as compact JSON in one array, what the page
// receives) is measured on top of the listing.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "hour_job.hpp"
#include "json/text_file.hpp"
#include "json/writer.hpp"
#include "upload/pending_store.hpp"

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

// One queue folder per size, made once and removed at exit.
struct Queue {
  fs::path root;
  ~Queue() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

const fs::path& queue_of(int jobs) {
  static std::map<int, Queue> queues;
  auto& q = queues[jobs];
  if (!q.root.empty()) return q.root;
  std::string pattern = (fs::temp_directory_path() / "quorvel-bench-XXXXXX").string();
  q.root = ::mkdtemp(pattern.data());
  for (int i = 0; i < jobs; ++i) {
    auto job = bench::hour_job();
    job.createdAt = std::to_string(1714640400000LL + (i * 7919LL) % jobs);
    job.status = i % 3 == 0 ? upload::UploadStatus::Failed : upload::UploadStatus::Pending;
    job.attempts = static_cast<std::uint32_t>(i % 7);
    auto folder = q.root / "pending" / job.id;
    fs::create_directories(folder);
    std::ofstream(folder / "job.json", std::ios::binary) << upload::upload_job_to_pretty_json(job);
  }
  return q.root;
}

// Reads every job file of the queue and hands its text to `parse`.
template <class Parse>
std::size_t read_all(const fs::path& root, Parse parse) {
  std::size_t parsed = 0;
  const auto pending = root / "pending";
  DIR* d = ::opendir(pending.c_str());
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    auto text = json::read_file(pending / e->d_name / "job.json");
    if (text && parse(*text)) ++parsed;
  }
  ::closedir(d);
  return parsed;
}

void BM_ListJobs(benchmark::State& state) {
  const auto& root = queue_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(upload::list_jobs(root));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CountPendingJobs(benchmark::State& state) {
  const auto& root = queue_of(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(upload::count_pending_jobs(root));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The body of the list_upload_jobs command: the listing and its answer text.
void BM_ListCommand(benchmark::State& state) {
  const auto& root = queue_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto jobs = upload::list_jobs(root);
    std::vector<std::string> items;
    items.reserve(jobs->size());
    for (const auto& job : *jobs) items.push_back(upload::upload_job_to_json(job));
    benchmark::DoNotOptimize(json::json_array(items));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Baseline: the same files read and parsed by our reader, nothing else.
void BM_ReadAndParse(benchmark::State& state) {
  const auto& root = queue_of(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        read_all(root, [](const std::string& t) { return upload::upload_job_from_json(t).ok(); }));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Second baseline: the same files through a general JSON parser (no record).
void BM_ReadAndParseGeneric(benchmark::State& state) {
  const auto& root = queue_of(static_cast<int>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(read_all(root, [](const std::string& t) {
      return !nlohmann::json::parse(t, nullptr, false).is_discarded();
    }));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ReadAndParse)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndParseGeneric)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListJobs)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListCommand)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountPendingJobs)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Collects each run's time per job to print the ratios after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      const auto jobs = static_cast<double>(jobs_of(r.benchmark_name()));
      per_job_ns[r.benchmark_name()] = r.GetAdjustedRealTime() * 1e6 / jobs;
      cpu_per_job_ns[r.benchmark_name()] = r.GetAdjustedCPUTime() * 1e6 / jobs;
    }
  }
  static long jobs_of(const std::string& name) {
    return std::stol(name.substr(name.rfind('/') + 1));
  }
  std::map<std::string, double> per_job_ns;      // time unit is ms
  std::map<std::string, double> cpu_per_job_ns;  // this thread's CPU time
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf(
      "\nper job (wall time, then CPU time), against reading + parsing the same files with "
      "nothing else:\n");
  for (const char* n : {"1000", "10000", "50000"}) {
    auto base = reporter.per_job_ns["BM_ReadAndParse/" + std::string(n)];
    auto cpu_base = reporter.cpu_per_job_ns["BM_ReadAndParse/" + std::string(n)];
    if (base <= 0 || cpu_base <= 0) continue;
    for (const char* b :
         {"BM_ListJobs", "BM_ListCommand", "BM_CountPendingJobs", "BM_ReadAndParseGeneric"}) {
      if (!reporter.per_job_ns.contains(std::string(b) + "/" + n)) continue;
      auto v = reporter.per_job_ns[std::string(b) + "/" + n];
      auto cpu = reporter.cpu_per_job_ns[std::string(b) + "/" + n];
      std::printf("  %-24s %6s jobs: %8.2f us/job  ratio %.2f  cpu %8.2f us/job  ratio %.2f\n", b,
                  n, v / 1000.0, v / base, cpu / 1000.0, cpu / cpu_base);
    }
    std::printf("  %-24s %6s jobs: %8.2f us/job  (baseline)  cpu %8.2f us/job\n", "BM_ReadAndParse",
                n, base / 1000.0, cpu_base / 1000.0);
  }
  benchmark::Shutdown();
  return 0;
}
