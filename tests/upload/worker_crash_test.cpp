// A worker killed in the middle of a multi-chunk upload resumes after a
// restart in the same Drive session, and Drive ends up with the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support/eventually.hpp"
#include "upload_test_support.hpp"

namespace quorvel::upload {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

pid_t start_child(const std::filesystem::path& dir, const std::string& base) {
  pid_t pid = fork();
  if (pid == 0) {
    std::string exe = std::string(QUORVEL_BINARY_DIR) + "/tests/upload/upload_worker_child";
    execl(exe.c_str(), exe.c_str(), dir.c_str(), base.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

void kill_child(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

using testing::eventually;

// Drive keeps what the killed run sent and the job file the offset Drive
// confirmed: the resumed run asks the session where it stands and goes on
// from there, resending nothing, also against a strict Drive that takes a
// chunk at its own offset only.
TEST(WorkerCrash, KilledMidUploadResumesWhereDriveStands) {
  constexpr std::uint64_t kChunk = 5'242'880;
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict Drive" : "Drive that takes repeated bytes");
    testing::DevBackend backend;
    testing::TempDir dir;
    auto bytes = testing::random_bytes(4 * kChunk + 1'000, 11);
    testing::queue_job(dir.path(), "crash", bytes);
    // The third chunk never gets an answer: the process dies while sending it.
    backend.fault({{"path", "/upload/drive/*"}, {"skip", 2}, {"stall", true}});

    pid_t first = start_child(dir.path(), backend.base());
    ASSERT_TRUE(eventually([&] { return backend.requests_to("/upload/drive/").size() == 3; }));
    kill_child(first);

    auto saved = testing::read_job(dir.path(), "crash");
    EXPECT_EQ(saved.status, UploadStatus::Uploading);
    ASSERT_TRUE(saved.uploadUrl);
    auto sessions = backend.get("/__control/drive-sessions").json();
    ASSERT_EQ(sessions.size(), 1u);
    const auto held = sessions[0]["received"].get<std::uint64_t>();
    EXPECT_EQ(held, 2 * kChunk);
    EXPECT_EQ(saved.bytesUploaded, held);

    backend.del("/__control/faults");
    backend.post("/__control/config", {{"strictDrive", strict}});
    backend.del("/__control/requests");
    pid_t second = start_child(dir.path(), backend.base());
    bool finished =
        eventually([&] { return !std::filesystem::exists(dir.path() / "pending" / "crash"); });
    kill_child(second);
    ASSERT_TRUE(finished);

    // Same Drive session, first chunk at the saved offset, then on from Drive's Range.
    std::vector<std::string> ranges;
    int resent = 0;
    for (auto& r : backend.requests()) {
      EXPECT_NE(r["path"], "/api/desktop/recordings/rec-0001/upload-session");
      if (r["method"] != "PUT") continue;
      EXPECT_EQ(backend.base() + std::string(r["path"]), *saved.uploadUrl);
      ranges.push_back(r["headers"]["content-range"]);
      if (ranges.back().rfind("bytes *", 0) != 0)
        resent += std::stoull(ranges.back().substr(6)) < held;
    }
    ASSERT_GE(ranges.size(), 2u);
    EXPECT_EQ(ranges[0], "bytes */" + std::to_string(bytes.size()));
    EXPECT_EQ(ranges[1], "bytes " + std::to_string(held) + "-" + std::to_string(held + kChunk - 1) +
                             "/" + std::to_string(bytes.size()));
    EXPECT_EQ(resent, 0) << ::testing::PrintToString(ranges);
    auto files = backend.get("/__control/files").json();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(backend.file_bytes(files[0]["id"]), bytes);
    auto recording = backend.get("/__control/recordings/rec-0001").json();
    EXPECT_EQ(recording["finalized"]["driveFileId"], files[0]["id"]);
  }
}

}  // namespace
}  // namespace quorvel::upload
