// The recorder in a temporary folder it shares with another local user (a
// sticky /tmp): what that user plants there, during a real recording on the
// test's display and before a start-up recovery, must neither cut the
// recording short, receive it, make the program overwrite a file, nor be
// recorded into.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/unix_millis.hpp"

#include "recorder/leftover_segments.hpp"
#include "recorder/recording_commands.hpp"
#include "recorder/recording_state.hpp"
#include "recorder_fakes.hpp"
#include "recorder_test_support.hpp"
#include "support/fake_backend.hpp"
#include "support/other_user.hpp"

namespace quorvel::recorder {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::as_other_user;
using testing::entry_owner;
using testing::read_bytes;
using testing::ScopedEnv;
using testing::SharedTempFolder;
using testing::TempDir;

// Fails every test up front when no DISPLAY is set, because each start records the test's real
// display.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under with-session"; }
};
// Registered during static initialisation, so Google Test runs this check before any suite; Google
// Test takes ownership of the Environment.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Names the per-user folder with the effective uid. For example, euid 1000 gives "quorvel-1000".
std::string own_folder_name() { return "quorvel-" + std::to_string(::geteuid()); }

// "…/quorvel-<session>-000.mkv" of the start's answer: the session id.
std::string session_of(const std::string& answer) {
  // The start's answer is a JSON string holding a segment path, so it is parsed before the file
  // name is taken.
  const std::string name = fs::path(nlohmann::json::parse(answer).get<std::string>()).filename();
  // The id runs from just after the 8-character "quorvel-" up to the next dash. For example,
  // "quorvel-abc-000.mkv" finds '-' at 11 and yields substr(8, 3) = "abc".
  return name.substr(8, name.find('-', 8) - 8);
}

// A file of the worker's own that no other user may read or change.
struct WorkersFile {
  // The directory is narrowed to 0700 before the file is written, so the other user can neither
  // read the notes nor plant anything beside them.
  WorkersFile() {
    fs::permissions(dir.path(), fs::perms::owner_all);
    std::ofstream(path(), std::ios::binary) << "the worker's own notes";
  }
  fs::path path() const { return dir.path() / "notes.txt"; }
  // Members are built before the constructor body runs, so dir exists when path() is first used.
  TempDir dir{"/tmp"};
};

class SharedTemp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Planting files as a second uid needs root, so without it the whole fixture is skipped rather
    // than failed.
    if (!testing::can_act_as_other_user()) GTEST_SKIP() << "needs root and setpriv";
    ASSERT_FALSE(tmp.path().empty());
    env.set("QUORVEL_FFMPEG", "/usr/bin/ffmpeg");
    // Only the first of the two returned values is kept. The recording state is handed to the app
    // so the commands and the test see the same object.
    auto [a, b] = testing::make_fake_app();
    app = a;
    state = std::make_shared<RecordingState>();
    app.manage<RecordingState>(state);
  }
  Result<std::string> start() {
    StartRecordingArgs args;
    args.allow_idle_recording = true;
    return start_native_recording(app, *state, queue, args, run_on_own_thread());
  }
  Result<std::string> stop() { return stop_native_recording(app, *state, run_on_own_thread()); }

  // The one job the stop queued is the program's own file, no one else's to
  // read or rewrite.
  void expect_one_private_job() {
    // The queue is a fake that keeps every request, so its list holds exactly what the stop asked
    // to upload.
    auto jobs = queue->requests();
    ASSERT_EQ(jobs.size(), 1u);
    auto owner = entry_owner(jobs[0].mp4);
    ASSERT_TRUE(owner);
    EXPECT_FALSE(owner->is_link);
    EXPECT_EQ(owner->uid, ::geteuid());
    // 022 masks the group and other write bits. For example, 0644 & 022 = 0 passes, while 0666 &
    // 022 = 022 fails and prints the mode in octal.
    EXPECT_EQ(owner->mode & 022, 0u) << std::oct << owner->mode;
    EXPECT_GT(testing::probe_duration(jobs[0].mp4), 0);
  }

  SharedTempFolder tmp;
  ScopedEnv env;
  // Declared before queue so that jobs.path() already exists when queue's initialiser runs.
  TempDir jobs{"/tmp"};
  testing::RecordedHooks hooks;
  shell::AppHandle app;
  std::shared_ptr<RecordingState> state;
  std::shared_ptr<testing::FakeUploadQueue> queue =
      std::make_shared<testing::FakeUploadQueue>(jobs.path() / "jobs");
};

// Each value is one thing the other user leaves under the session's prefix while the recording
// runs.
enum class Plant { EmptyNextSegment, WorldWritableMp4, LinkedMp4 };

class PlantedDuringRecording : public SharedTemp, public ::testing::WithParamInterface<Plant> {};

TEST_P(PlantedDuringRecording, NeitherCutsTheRecordingShortNorReceivesIt) {
  WorkersFile workers;
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  // Planted names must share the session prefix the recorder itself uses, or they would not
  // collide with its files.
  const std::string prefix = (tmp.path() / ("quorvel-" + session_of(*started))).string();
  switch (GetParam()) {
    // In the shell snippets, $1 and $2 are the arguments in the braces, in order. The first value
    // plants an empty next segment, the second an empty mp4 that everyone may write, the third a
    // link from the first mp4 to the worker's notes.
    case Plant::EmptyNextSegment: ASSERT_TRUE(as_other_user(": > \"$1-001.mkv\"", {prefix})); break;
    case Plant::WorldWritableMp4:
      ASSERT_TRUE(as_other_user(": > \"$1-000.mp4\"; chmod 666 \"$1-000.mp4\"", {prefix}));
      break;
    case Plant::LinkedMp4:
      ASSERT_TRUE(as_other_user("ln -s \"$2\" \"$1-000.mp4\"", {prefix, workers.path()}));
      break;
  }
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_THAT(*stopped, HasSubstr(R"("segmentsQueued":1)"));
  expect_one_private_job();
  // Queued as the last segment with its real length, not as a whole hour.
  auto jobs = queue->requests();
  ASSERT_EQ(jobs.size(), 1u);
  // A segment length taken from the empty planted next segment, or from no length at all, must not
  // stand in. The real recording lasts far under 3600 seconds.
  EXPECT_LT(jobs[0].recording.durationSeconds, 3600u);

  EXPECT_TRUE(read_bytes(workers.path()) == "the worker's own notes")
      << "the worker's file was overwritten";
  // Only the two mp4 plants leave an entry at -000.mp4 to inspect.
  if (GetParam() != Plant::EmptyNextSegment) {
    auto planted = entry_owner(prefix + "-000.mp4");
    ASSERT_TRUE(planted) << "the planted file was taken away";
    EXPECT_EQ(planted->uid, testing::kOtherUid);
    // A link is checked only for still belonging to the other user. A plain file must also still
    // be empty, which shows the recorder wrote its mp4 somewhere else.
    if (!planted->is_link) {
      EXPECT_EQ(fs::file_size(prefix + "-000.mp4"), 0u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Plants, PlantedDuringRecording,
                         ::testing::Values(Plant::EmptyNextSegment, Plant::WorldWritableMp4,
                                           Plant::LinkedMp4),
                         [](const auto& info) {
                           switch (info.param) {
                             case Plant::EmptyNextSegment: return "EmptyNextSegment";
                             case Plant::WorldWritableMp4: return "WorldWritableMp4";
                             case Plant::LinkedMp4: return "LinkedMp4";
                           }
                           // Reached only for a value outside the three listed, which the
                           // instantiation never passes.
                           return "";
                         });

// A segment an earlier version left directly in the temporary folder, aged
// so that the recovery takes it as at rest.
fs::path leave_old_segment(const fs::path& folder, const std::string& session) {
  const auto mkv = folder / ("quorvel-" + session + "-000.mkv");
  fs::copy_file(testing::fixture_segment(), mkv);
  // Element 0 is the access time and element 1 the modification time. Both are set 60 seconds
  // before now.
  struct timespec t[2];
  ::clock_gettime(CLOCK_REALTIME, &t[0]);
  t[0].tv_sec -= 60;
  t[1] = t[0];
  ::utimensat(AT_FDCWD, mkv.c_str(), t, AT_SYMLINK_NOFOLLOW);
  return mkv;
}

LeftoverScan scan_now() {
  // Only before_ms is set, to the current time; every other field keeps its default.
  LeftoverScan scan;
  scan.before_ms = unix_now_ms();
  return scan;
}

TEST_F(SharedTemp, PlantedMp4sBeforeARecoveryNeitherReceiveNorRedirectIt) {
  WorkersFile workers;
  // Two sessions are needed so that a link and an open file can each sit in the mp4 slot of a
  // different leftover.
  const std::string linked = "1700000000000", open = "1700000100000";
  const auto linked_mkv = leave_old_segment(tmp.path(), linked);
  const auto open_mkv = leave_old_segment(tmp.path(), open);
  const auto link_mp4 = tmp.path() / ("quorvel-" + linked + "-000.mp4");
  const auto open_mp4 = tmp.path() / ("quorvel-" + open + "-000.mp4");
  // One call plants both: $2 links to the worker's notes, and $3 is an empty file opened to all
  // writers.
  ASSERT_TRUE(as_other_user("ln -s \"$1\" \"$2\"; : > \"$3\"; chmod 666 \"$3\"",
                            {workers.path(), link_mp4, open_mp4}));

  auto recovered = recover_leftover_segments(scan_now(), *queue);
  EXPECT_EQ(recovered.size(), 2u);
  auto jobs = queue->requests();
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) {
    auto owner = entry_owner(job.mp4);
    ASSERT_TRUE(owner);
    // Each queued mp4 must be the recorder's own regular file, not the planted link or the planted
    // world-writable file.
    EXPECT_FALSE(owner->is_link);
    EXPECT_EQ(owner->uid, ::geteuid());
    EXPECT_EQ(owner->mode & 022, 0u) << std::oct << owner->mode;
    EXPECT_GT(testing::probe_duration(job.mp4), 0);
  }
  EXPECT_TRUE(read_bytes(workers.path()) == "the worker's own notes")
      << "the worker's file was overwritten";
  EXPECT_TRUE(entry_owner(link_mp4) && entry_owner(link_mp4)->is_link);
  ASSERT_TRUE(fs::exists(open_mp4));
  EXPECT_EQ(fs::file_size(open_mp4), 0u);
  // The recovered segments are gone from the shared folder once their jobs are queued.
  EXPECT_FALSE(fs::exists(linked_mkv));
  EXPECT_FALSE(fs::exists(open_mkv));
}

enum class Squatted { OtherUsersFolder, LinkToAFolderOfOurs, OpenToEveryone };

class SquattedFolder : public SharedTemp, public ::testing::WithParamInterface<Squatted> {};

TEST_P(SquattedFolder, IsRefusedByTheStartAndTheRecovery) {
  // The path the recorder would use for its own folder, as built by own_folder_name.
  const auto folder = tmp.path() / own_folder_name();
  TempDir ours{"/tmp"};
  // A private folder of the test's user, used as the target the LinkToAFolderOfOurs case points
  // at.
  fs::permissions(ours.path(), fs::perms::owner_all);
  switch (GetParam()) {
    case Squatted::OtherUsersFolder:
      ASSERT_TRUE(as_other_user("mkdir -m 700 \"$1\"", {folder}));
      break;
    case Squatted::LinkToAFolderOfOurs:
      ASSERT_TRUE(as_other_user("ln -s \"$1\" \"$2\"", {ours.path(), folder}));
      break;
    case Squatted::OpenToEveryone:
      fs::create_directory(folder);
      fs::permissions(folder, fs::perms::all);
      break;
  }
  auto started = start();
  // The error names the squatted path so the user can find it, and no recording may be left
  // active.
  ASSERT_FALSE(started) << "recorded into " << *started;
  EXPECT_THAT(started.error(), HasSubstr(folder.string()));
  EXPECT_FALSE((*state->active.lock())->has_value());

  const auto left = leave_old_segment(tmp.path(), "1700000000000");
  // With no acceptable folder of its own, the recovery queues nothing and leaves the old segment
  // in place.
  EXPECT_TRUE(recover_leftover_segments(scan_now(), *queue).empty());
  EXPECT_TRUE(fs::exists(left)) << "kept for a start that has a folder of its own";
  EXPECT_TRUE(queue->requests().empty());
  // Nothing was written into what stands in the folder's place.
  std::error_code ec;
  // Only the link case and the open case let a write reach ours or the folder itself. The other
  // user's 0700 folder cannot be inspected.
  if (GetParam() != Squatted::OtherUsersFolder) {
    EXPECT_TRUE(fs::is_empty(ours.path()));
  }
  if (GetParam() == Squatted::OpenToEveryone) {
    // ec keeps a missing or unreadable folder from throwing.
    EXPECT_TRUE(fs::is_empty(folder, ec));
  }
  // Any .json left at the top of the temporary folder would show that state was written outside a
  // private folder.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_NE(e.path().extension(), ".json") << e.path();
}

INSTANTIATE_TEST_SUITE_P(Squatters, SquattedFolder,
                         ::testing::Values(Squatted::OtherUsersFolder,
                                           Squatted::LinkToAFolderOfOurs, Squatted::OpenToEveryone),
                         [](const auto& info) {
                           switch (info.param) {
                             case Squatted::OtherUsersFolder: return "OtherUsersFolder";
                             case Squatted::LinkToAFolderOfOurs: return "LinkToAFolderOfOurs";
                             case Squatted::OpenToEveryone: return "OpenToEveryone";
                           }
                           return "";
                         });

enum class OpenTemp { OwnedByAnotherUser, WritableWithoutSticky };

class TemporaryFolderOpenToRenames : public SharedTemp,
                                     public ::testing::WithParamInterface<OpenTemp> {};

// A temporary folder in which another user can rename entries could have the
// program's own folder swapped for theirs between its check and FFmpeg's
// writes: neither the start nor the recovery uses it.
TEST_P(TemporaryFolderOpenToRenames, IsRefusedByTheStartAndTheRecovery) {
  switch (GetParam()) {
    case OpenTemp::OwnedByAnotherUser:
      // Hands the whole temporary folder to the other uid, who can then rename anything in it.
      ASSERT_EQ(::chown(tmp.path().c_str(), testing::kOtherUid, testing::kOtherUid), 0);
      break;
    // perms::all is 0777 and carries no sticky bit, so any user may rename or delete any entry.
    case OpenTemp::WritableWithoutSticky: fs::permissions(tmp.path(), fs::perms::all); break;
  }
  const auto left = leave_old_segment(tmp.path(), "1700000000000");
  auto started = start();
  ASSERT_FALSE(started) << "recorded into " << *started;
  // The whole message is compared, so its wording and its reason part are part of what is tested.
  EXPECT_EQ(
      started.error(),
      "The temporary folder " + tmp.path().string() + " cannot hold recordings: " +
          (GetParam() == OpenTemp::OwnedByAnotherUser ? "another user owns it"
                                                      : "other users can rename what it holds") +
          ". Remove it or set TMPDIR to a folder of your own, then try "
          "again.");
  EXPECT_FALSE((*state->active.lock())->has_value());
  // The refusal comes before the per-user folder is created.
  EXPECT_FALSE(fs::exists(tmp.path() / own_folder_name())) << "nothing made in it";

  // The recovery refuses the same folders the start does, keeping the leftover for a later start.
  EXPECT_TRUE(recover_leftover_segments(scan_now(), *queue).empty());
  EXPECT_TRUE(fs::exists(left)) << "kept for a start in a folder of the user's own";
  EXPECT_TRUE(queue->requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Folders, TemporaryFolderOpenToRenames,
                         ::testing::Values(OpenTemp::OwnedByAnotherUser,
                                           OpenTemp::WritableWithoutSticky),
                         [](const auto& info) {
                           // A two-value suite, so a single comparison picks the name.
                           return info.param == OpenTemp::OwnedByAnotherUser
                                      ? "OwnedByAnotherUser"
                                      : "WritableWithoutSticky";
                         });

}  // namespace
}  // namespace quorvel::recorder
