// Segments a killed run left in the temporary folder, handed over at the
// next start with the real FFmpeg.
#include "recorder/leftover_segments.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "recorder/ffmpeg/segment_paths.hpp"
#include "recorder/segment_watcher.hpp"
#include "recorder_fakes.hpp"
#include "recorder_test_support.hpp"

namespace quorvel::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Wall-clock milliseconds since the epoch, the same unit as the session numbers in segment names
// (e.g. 1700000000000); scan() uses it as the cut-off for this run's own sessions.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Each test gets its own temporary folder, with QUORVEL_FFMPEG pointed at the system FFmpeg so
// remuxing is real, and a fake queue keeping its jobs under tmp/jobs.
class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override { env.set("QUORVEL_FFMPEG", "/usr/bin/ffmpeg"); }
  // A file of the folder, last written a minute ago.
  fs::path put(const std::string& name, const std::string& bytes) {
    // Writes the file and then backdates it, so the scan treats it as finished; any later write
    // gives it a fresh time again.
    auto p = tmp.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    age(p);
    return p;
  }
  fs::path put_segment(const std::string& name) { return put(name, fixture_bytes()); }
  static void age(const fs::path& p) {
    // Sets both entries (access, then modification) to now minus 60 s; AT_SYMLINK_NOFOLLOW would
    // change a link itself rather than its target. The result is not checked.
    struct timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= 60;
    t[1] = t[0];
    ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
  }
  // The whole fixture segment; the checks below expect it to play for about 2 s.
  static std::string fixture_bytes() {
    std::ifstream in(testing::fixture_segment(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // before_ms is taken at the call, so a session named after this moment counts as the current
  // run's and is skipped; settle and max_wait keep their defaults unless a test sets them.
  LeftoverScan scan() {
    LeftoverScan s;
    s.before_ms = now_ms();
    return s;
  }

  testing::TempFolder tmp;
  testing::ScopedEnv env;
  // Built from tmp.path(), so it must stay declared after tmp: members are initialised in
  // declaration order.
  testing::FakeUploadQueue queue{tmp.path() / "jobs"};
};

TEST_F(Leftovers, RemuxesAndQueuesEveryLeftSegmentInOrder) {
  // Session a's segments are written out of order, and a-001 also has a cut-off MP4 that recovery
  // must replace; the queue must still see a-000, a-001, b-000.
  const std::uint64_t a = 1700000000000, b = 1700000100000;
  put_segment("quorvel-" + std::to_string(a) + "-001.mkv");
  put("quorvel-" + std::to_string(a) + "-001.mp4", "a remux cut off");
  put_segment("quorvel-" + std::to_string(a) + "-000.mkv");
  // Remuxed, its Matroska file removed, then the run ended before queueing it.
  auto b_mp4 = tmp.path() / ("quorvel-" + std::to_string(b) + "-000.mp4");
  // stdin comes from /dev/null so FFmpeg cannot read from the test's terminal.
  ASSERT_EQ(std::system(("/usr/bin/ffmpeg -v error -i '" + testing::fixture_segment() +
                         "' -c copy -f mp4 '" + b_mp4.string() + "' </dev/null")
                            .c_str()),
            0);
  age(b_mp4);
  // Segments with no whole frame: their FFmpeg died before writing one, or
  // the disk filled up inside the first.
  const auto empty = put("quorvel-1700000200000-000.mkv", std::string(100, 'x'));
  std::ifstream cut_in(testing::cut_off_segment(), std::ios::binary);
  const auto cut =
      put("quorvel-1700000200000-001.mkv", std::string(std::istreambuf_iterator<char>(cut_in), {}));
  // Keeps the cut-off case distinct from the 100-byte one, so it cannot be caught by smallness
  // alone.
  ASSERT_GE(fs::file_size(cut), 1024u);
  // Left alone: a session of this run, names that are not the recorder's, a link.
  const std::vector<std::string> untouched = {
      "quorvel-" + std::to_string(now_ms() + 60000) + "-000.mkv",
      "quorvel-abc-000.mkv",
      "quorvel-5-0001.mkv",
      "quorvel-5-00.mkv",
      "quorvel--000.mkv",
      "other-5-000.mkv",
      "quorvel-5-000.mov"};
  for (auto& name : untouched) put(name, fixture_bytes());
  fs::create_symlink(testing::fixture_segment(), tmp.path() / "quorvel-6-000.mkv");

  auto recovered = recover_leftover_segments(scan(), queue);

  ASSERT_EQ(recovered.size(), 3u);
  auto requests = queue.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::pair<std::uint64_t, std::uint32_t> expected[] = {{a, 0}, {a, 1}, {b, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto [session, index] = expected[i];
    const auto& r = requests[i];
    EXPECT_EQ(recovered[i].segment_index, index);
    EXPECT_EQ(r.recording.segmentIndex, std::nullopt)
        << "no shift is known: a recording of its own";
    EXPECT_EQ(r.recording.shiftId, std::nullopt);
    EXPECT_EQ(r.recording.durationSeconds, 2u) << i;
    // Each index adds the 3600 s segment time, e.g. a-001 starts at 1700003600000 and ends 2000 ms
    // later, the fixture's length.
    const Millis start = static_cast<Millis>(session) + index * Millis{3600000};
    EXPECT_EQ(r.recording.startedAt, format_local_timestamp(start)) << i;
    EXPECT_EQ(r.recording.endedAt, format_local_timestamp(start + 2000)) << i;
    EXPECT_NEAR(testing::probe_duration(r.mp4), 2.0, 0.3) << r.mp4;
  }
  // No MP4 stays in the folder, including the cut-off one put beside a-001.
  EXPECT_EQ(tmp.count_files(".mp4"), 0u);
  for (auto& name : untouched) EXPECT_TRUE(fs::exists(tmp.path() / name)) << name;
  EXPECT_FALSE(fs::exists(empty)) << "a segment without a frame stays for ever";
  EXPECT_FALSE(fs::exists(cut)) << "a segment cut off inside its first frame stays for ever";
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "quorvel-6-000.mkv"));

  // A second pass over the same folder must find nothing left to hand over.
  EXPECT_TRUE(recover_leftover_segments(scan(), queue).empty()) << "nothing is queued twice";
}

// The note a recording's start leaves beside its segments makes each left
// segment a segment of that recording; its other sessions keep today's way.
TEST_F(Leftovers, ASegmentWithItsRecordingsNoteIsQueuedAsASegmentOfThatRecording) {
  // Only `noted` has a note; `bare` must be queued as before, as a recording of its own.
  const std::uint64_t noted = 1700000000000, bare = 1700000500000;
  const Millis recording_start = 1699999990000;  // the page's start, before FFmpeg's
  put("quorvel-" + std::to_string(noted) + ".json",
      R"({"serverRecordingId":"rec-9","shiftId":"shift-7","startedAtMs":")" +
          std::to_string(static_cast<std::uint64_t>(recording_start)) + R"("})");
  put_segment("quorvel-" + std::to_string(noted) + "-000.mkv");
  put_segment("quorvel-" + std::to_string(noted) + "-001.mkv");
  put_segment("quorvel-" + std::to_string(bare) + "-000.mkv");
  // A note whose segments were all handed over before the run ended.
  const auto spent = put("quorvel-1700000300000.json",
                         R"({"serverRecordingId":null,"shiftId":"s","startedAtMs":"1"})");

  ASSERT_EQ(recover_leftover_segments(scan(), queue).size(), 3u);
  auto requests = queue.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Times count from the note's startedAtMs, not from the session name: k=1 starts at
  // 1699999990000 + 3600000 = 1700003590000.
  for (std::uint32_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(requests[k].recording.segmentIndex, k);
    EXPECT_EQ(requests[k].recording.shiftId, "shift-7");
    // The server recording id is carried only on segment 0.
    EXPECT_EQ(requests[k].recording.recordingId,
              k == 0 ? std::optional<std::string>("rec-9") : std::nullopt);
    const Millis start = recording_start + Millis{k} * 3600000;
    EXPECT_EQ(requests[k].recording.startedAt, format_local_timestamp(start));
    EXPECT_EQ(requests[k].recording.endedAt, format_local_timestamp(start + 2000));
  }
  EXPECT_EQ(requests[2].recording.segmentIndex, std::nullopt);
  EXPECT_EQ(requests[2].recording.shiftId, std::nullopt);
  // Without a note, the start comes straight from the session number.
  EXPECT_EQ(requests[2].recording.startedAt, format_local_timestamp(bare));
  // Notes are removed once used, and so is a note with no segments left.
  EXPECT_FALSE(fs::exists(tmp.path() / ("quorvel-" + std::to_string(noted) + ".json")));
  EXPECT_FALSE(fs::exists(spent));
}

// A killed recording's segments stay the jobs of the worker who started it.
TEST_F(Leftovers, ASegmentKeepsTheOwnerItsNoteNames) {
  const std::uint64_t noted = 1700000000000;
  put("quorvel-" + std::to_string(noted) + ".json",
      R"({"serverRecordingId":null,"shiftId":"s","startedAtMs":"1","userId":"user-a"})");
  put_segment("quorvel-" + std::to_string(noted) + "-000.mkv");
  ASSERT_EQ(recover_leftover_segments(scan(), queue).size(), 1u);
  EXPECT_EQ(queue.requests()[0].recording.owner, "user-a");
}

// The growing file is appended to every 100 ms, so it is never still for the 1 s settle within the
// 2.5 s max_wait; it must be skipped while the finished one is queued.
TEST_F(Leftovers, AFileStillBeingWrittenIsLeftForTheNextStart) {
  put_segment("quorvel-1700000000000-000.mkv");
  const auto growing = put_segment("quorvel-1700000300000-000.mkv");
  std::ofstream(growing, std::ios::binary | std::ios::app) << "more";
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    while (writing) {
      std::ofstream(growing, std::ios::binary | std::ios::app) << "more";
      std::this_thread::sleep_for(100ms);
    }
  });
  auto s = scan();
  s.settle = 1s;
  s.max_wait = 2500ms;
  auto recovered = recover_leftover_segments(s, queue);
  writing = false;
  writer.join();
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(queue.requests()[0].recording.startedAt, format_local_timestamp(1700000000000));
  // Left in place for the next start to try again.
  EXPECT_TRUE(fs::exists(growing));
}

TEST_F(Leftovers, AQueueFailureKeepsTheRemuxedSegment) {
  put_segment("quorvel-1700000000000-000.mkv");
  queue.enqueue_fails = true;
  EXPECT_TRUE(recover_leftover_segments(scan(), queue).empty());
  // The Matroska file is removed even though queueing failed.
  EXPECT_EQ(tmp.count_files(".mkv"), 0u);
  // Kept in the program's own folder, where the remux made it.
  EXPECT_TRUE(fs::is_regular_file(segment_mp4_path(1700000000000, 0)));
  queue.enqueue_fails = false;
  // Once the queue works again, the kept MP4 is queued and removed.
  ASSERT_EQ(recover_leftover_segments(scan(), queue).size(), 1u);
  EXPECT_FALSE(fs::exists(segment_mp4_path(1700000000000, 0)));
}

}  // namespace
}  // namespace quorvel::recorder
