// Throughput of the queue's chunked Drive upload on loopback, against the
// `curl` command PUTting the same chunks to the same development back end in
// the same run, and the upload's peak memory against the idle process. The
// upload keeps each confirmed offset in its job file as the pipeline does
// (read, change, replace "job.json" under the job-update lock, unflushed);
// the same with a flushed save, the way before, is measured beside it.
//
//   bench_drive_upload [MiB=256] [rounds=3]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/dev_backend.hpp"
#include "upload/drive_upload.hpp"
#include "upload/pending_store.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

// Makes VmHWM start again from the current RSS.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs argv as a child process found through PATH and blocks until it ends. The result is the
// child's exit code, 127 when the program could not be started, or -1 when it did not exit
// normally, such as on a signal.
int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the atexit handlers and the stdio buffers copied from the parent, so a failed
    // exec flushes and cleans up nothing twice.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  const std::uint64_t size = mib * 1024 * 1024;

  char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string file = dir + "/recording.mp4";
  std::vector<std::string> chunk_files;
  {
    // A fixed seed gives the same pseudorandom bytes every run. 1 << 17 eight-byte words make one
    // 1 MiB block, and size is whole MiB, so the file is exactly size bytes.
    std::mt19937_64 gen(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t done = 0; done < size; done += 1 << 20) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
  }
  // The baseline reads each chunk from a file of its own, cut beforehand.
  {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buf(1 << 16);
    // Cuts the file into DRIVE_CHUNK_BYTES pieces, the last holding the rest, copied through a 64
    // KiB buffer. With 5 MiB chunks, 256 MiB gives 51 full chunks and a 1 MiB tail.
    for (std::uint64_t off = 0; off < size; off += upload::DRIVE_CHUNK_BYTES) {
      auto len = std::min<std::uint64_t>(upload::DRIVE_CHUNK_BYTES, size - off);
      chunk_files.push_back(dir + "/chunk-" + std::to_string(chunk_files.size()));
      std::ofstream out(chunk_files.back(), std::ios::binary);
      for (std::uint64_t left = len; left > 0;) {
        auto n = std::min<std::uint64_t>(left, buf.size());
        in.read(buf.data(), static_cast<std::streamsize>(n));
        out.write(buf.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
  }

  testing::DevBackend backend;
  backend.post("/__control/config", {{"keepBytes", false}});

  // One curl process PUTs every chunk (-T) to a fresh session, with --next splitting the transfers
  // so each repeats its options; only the process run is timed. The round counts only when curl
  // exits 0 and the back end's session record has a fileId, otherwise -1.
  auto curl_round = [&]() -> double {
    std::string url = backend.new_drive_session();
    std::vector<std::string> args = {"curl", "-s", "--noproxy", "*", "-o", "/dev/null"};
    std::uint64_t off = 0;
    for (std::size_t i = 0; i < chunk_files.size(); ++i) {
      auto len = std::min<std::uint64_t>(upload::DRIVE_CHUNK_BYTES, size - off);
      if (i > 0) args.push_back("--next");
      for (std::string a : {"-s", "-o", "/dev/null", "-H", "Content-Type: video/mp4", "-H"})
        args.push_back(a);
      // The range end is inclusive: the second 5 MiB chunk of 256 MiB is "bytes
      // 5242880-10485759/268435456".
      args.push_back("Content-Range: bytes " + std::to_string(off) + "-" +
                     std::to_string(off + len - 1) + "/" + std::to_string(size));
      args.push_back("-T");
      args.push_back(chunk_files[i]);
      args.push_back(url);
      off += len;
    }
    auto t0 = Clock::now();
    int rc = run(args);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    auto s = backend.get("/__control/drive-sessions/" + url.substr(url.rfind('/') + 1)).json();
    if (rc != 0 || s["fileId"].is_null()) {
      std::fprintf(stderr, "curl round did not complete (rc %d)\n", rc);
      return -1;
    }
    return secs;
  };

  long idle_rss = 0, peak_rss = 0;
  // The queue the job file lives in, in the same folder as the recording.
  const std::filesystem::path data = dir;
  // Saves a fresh job under dir with a new session URL, then times drive_upload, which hands
  // confirmed progress to `keep`. `flush` picks whether each save reaches the disk; -1 when the
  // save or the upload fails.
  auto ours_round = [&](json::Flush flush) -> double {
    auto client = upload::open_api_client({backend.base(), "", ""}, std::nullopt, nullptr);
    upload::UploadJob job;
    job.id = "bench";
    job.localPath = file;
    job.mimeType = "video/mp4";
    job.fileSizeBytes = size;
    job.uploadUrl = backend.new_drive_session();
    if (!upload::save_job(data, job)) return -1;
    // As the pipeline keeps a confirmed offset.
    auto keep = [&](const upload::UploadJob& confirmed) -> Status {
      auto update = upload::lock_job_updates();
      auto current = upload::load_job(data, confirmed.id);
      if (!current) return std::move(current).take_error();
      current->bytesUploaded = confirmed.bytesUploaded;
      current->percent = confirmed.percent;
      return upload::save_job(data, *current, flush);
    };
    // Round 0 starts with case 0, so the measured upload is the unflushed one. The clear_refs
    // reset makes VmHWM cover only that upload.
    const bool measure = idle_rss == 0;  // the first round, before any chunk buffer existed
    if (measure) {
      idle_rss = status_kib("VmRSS:");
      reset_peak_rss();
    }
    auto t0 = Clock::now();
    auto id = upload::drive_upload(*client, job, upload::DriveResume::FromJob, keep);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (measure) peak_rss = status_kib("VmHWM:");
    if (!id) {
      std::fprintf(stderr, "drive_upload failed: %s\n", id.error().c_str());
      return -1;
    }
    return secs;
  };

  std::vector<double> curl_times, our_times, flushed_times;
  for (int r = 0; r < rounds; ++r) {
    // Take turns so that no side always runs on a warmer cache.
    const int first = r % 3;
    // `first` rotates the start: round 0 runs unflushed, curl, flushed; round 1 runs curl,
    // flushed, unflushed; round 2 runs flushed, unflushed, curl.
    for (int k = 0; k < 3; ++k) {
      switch ((first + k) % 3) {
        case 0: our_times.push_back(ours_round(json::Flush::No)); break;
        case 1: curl_times.push_back(curl_round()); break;
        default: flushed_times.push_back(ours_round(json::Flush::ToDisk)); break;
      }
    }
  }
  // Removal comes before the failure check, so a failed round leaves no files behind. rmdir works
  // only once dir is empty.
  for (auto& f : chunk_files) unlink(f.c_str());
  unlink(file.c_str());
  std::filesystem::remove_all(std::filesystem::path(dir) / "pending");
  rmdir(dir.c_str());
  // Any round that gave -1 ends the run with status 1 and no table; its reason is already on
  // stderr.
  if (std::count(curl_times.begin(), curl_times.end(), -1.0) ||
      std::count(our_times.begin(), our_times.end(), -1.0) ||
      std::count(flushed_times.begin(), flushed_times.end(), -1.0))
    return 1;

  auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
  double curl_best = best(curl_times), ours_best = best(our_times),
         flushed_best = best(flushed_times);
  double mb = static_cast<double>(size) / (1024.0 * 1024.0);
  std::printf("drive_upload, %llu MiB in %zu chunks of 5 MiB, loopback, best of %d\n",
              static_cast<unsigned long long>(mib), chunk_files.size(), rounds);
  std::printf("  %-28s %8.3f s  %8.1f MiB/s\n", "curl (baseline)", curl_best, mb / curl_best);
  std::printf("  %-28s %8.3f s  %8.1f MiB/s\n", "drive_upload", ours_best, mb / ours_best);
  std::printf("  %-28s %8.3f s  %8.1f MiB/s\n", "drive_upload_flushed", flushed_best,
              mb / flushed_best);
  // Both sides move the same bytes, so curl time over ours is our throughput over curl's: 2.0 s
  // against 2.2 s gives 0.909.
  std::printf("  throughput ratio drive_upload / curl: %.3f (goal >= 0.9)\n",
              curl_best / ours_best);
  std::printf("  throughput ratio drive_upload with a flushed save / curl: %.3f\n",
              curl_best / flushed_best);
  std::printf(
      "  RSS idle %ld KiB, peak during the first upload %ld KiB: +%ld KiB (one chunk is %llu KiB), ratio %.3f\n",
      idle_rss, peak_rss, peak_rss - idle_rss,
      static_cast<unsigned long long>(upload::DRIVE_CHUNK_BYTES / 1024),
      static_cast<double>(peak_rss) / static_cast<double>(idle_rss));
  return 0;
}
