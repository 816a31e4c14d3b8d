// The session and queue command bodies, called through the command table
// with a windowless application handle.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "app/command_table.hpp"
#include "app/settings_files.hpp"
#include "support/fake_backend.hpp"
#include "temp_dir.hpp"
#include "upload/pending_store.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
using upload::UploadState;

// Sets up a windowless app holding an UploadState over a temporary folder, and a table filled with
// the session and queue commands. call runs one command by name as the page would.
class Commands : public ::testing::Test {
 protected:
  // Settings, session and job files are written here, and it is also the folder given to
  // UploadState.
  TempDir dir;
  shell::AppHandle app;
  std::shared_ptr<testing::FakeBackend> backend;
  std::shared_ptr<UploadState> state;
  // Receiving end of the wake channel; queued() counts the wakes sent, so tests can tell whether a
  // command sent one.
  upload::WakeReceiver receiver;
  CommandList table;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    std::tie(app, backend) = testing::make_fake_app();
    auto [sender, r] = upload::make_wake_channel();
    receiver = std::move(r);
    // The state must be managed by app before any command runs, since the bodies look it up there;
    // MissingSharedState shows the error when it is not.
    state = std::make_shared<UploadState>(
        UploadState{sender, std::make_shared<upload::PassRunning>(), dir.path(),
                    std::make_shared<upload::UploadSessionSlot>()});
    app.manage(state);
    add_session_commands(table);
    add_queue_commands(table);
  }

  // Finds the command by name, requires it to be synchronous and runs its body with an ArgReader
  // over payload. std::nullopt stands for a call whose payload is bytes rather than JSON, as
  // StoreDesktopSessionErrors shows.
  Result<std::string> call(const std::string& name, std::optional<json> payload = json::object()) {
    for (const auto& spec : table) {
      if (spec.name != name) continue;
      EXPECT_EQ(spec.kind, CommandKind::Sync) << name;
      quorvel::json::ArgReader args(name, std::move(payload));
      return spec.body(CommandContext{app, args});
    }
    // A name missing from the table fails the test and returns an error, so callers never
    // dereference an empty result unknowingly.
    ADD_FAILURE() << "no command " << name;
    return err("no command");
  }
  // The session the commands left in the shared slot, or nothing when none is set.
  std::optional<upload::UploadSession> slot() {
    return upload::read_upload_session(*state->session_slot);
  }
  fs::path file(const char* name) const { return dir.path() / name; }

  // A finished recording where the recorder leaves them.
  fs::path temp_recording(const std::string& bytes = "video") {
    // Recordings are accepted only as quorvel-<id>.mp4 in the temporary folder; a fresh job id
    // keeps each file apart.
    auto p = fs::temp_directory_path() / ("quorvel-" + upload::new_job_id() + ".mp4");
    write_bytes(p, bytes);
    // Kept for TearDown, which removes any file that enqueue did not move away.
    temp_files.push_back(p);
    return p;
  }
  std::vector<fs::path> temp_files;
  void TearDown() override {
    for (auto& p : temp_files) fs::remove(p);
  }

  // Leaves out profileId and lastName so the tests can see them written back as null.
  json session_json() {
    return json::parse(
        R"({"accessToken":"at","refreshToken":"rt","expiresAt":-9223372036854775808,"email":"e","userId":"u","firstName":"F"})");
  }
};

TEST_F(Commands, SetAndClearUploadSession) {
  // Empty strings are accepted and stored as the session, which sends one wake but writes no
  // desktop-session.json. A missing refreshToken is refused with the argument reader's message.
  EXPECT_EQ(
      *call("set_upload_session", json{{"apiBase", ""}, {"accessToken", ""}, {"refreshToken", ""}}),
      "null");
  EXPECT_EQ(slot(), (upload::UploadSession{"", "", ""}));
  EXPECT_EQ(receiver.queued(), 1u);
  EXPECT_FALSE(fs::exists(file("desktop-session.json")));
  auto missing = call("set_upload_session", json{{"apiBase", "x"}, {"accessToken", "a"}});
  EXPECT_EQ(missing.error(),
            "invalid args `refreshToken` for command `set_upload_session`: command "
            "set_upload_session missing required key refreshToken");
  EXPECT_EQ(*call("clear_upload_session"), "null");
  EXPECT_FALSE(slot());
}

TEST_F(Commands, StoreLoadAndClearDesktopSession) {
  EXPECT_EQ(*call("load_desktop_session"), "null");
  // apiBase is trimmed when written to api-base.txt but kept as given in the upload session, and
  // the extra uploadState key is ignored.
  auto stored = call("store_desktop_session", json{{"apiBase", "  https://api.example/ "},
                                                   {"session", session_json()},
                                                   {"uploadState", "ignored"}});
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(*stored, "null");
  EXPECT_EQ(read_bytes(file("api-base.txt")), "https://api.example/");
  EXPECT_EQ(slot(), (upload::UploadSession{"  https://api.example/ ", "at", "rt"}));
  EXPECT_EQ(receiver.queued(), 1u);
  const std::string expected =
      R"({"accessToken":"at","refreshToken":"rt","expiresAt":-9223372036854775808,"email":"e",)"
      R"("userId":"u","profileId":null,"firstName":"F","lastName":null})";
  // The file holds the session written again in field order, with absent optional fields as null,
  // and load returns that text unchanged.
  EXPECT_EQ(read_bytes(file("desktop-session.json")), expected);
  EXPECT_EQ(*call("load_desktop_session"), expected);

  EXPECT_EQ(*call("clear_desktop_session"), "null");
  EXPECT_FALSE(slot());
  EXPECT_FALSE(fs::exists(file("desktop-session.json")));
  EXPECT_FALSE(fs::exists(file("api-base.txt")));
  // Clearing a second time still succeeds, so missing files are no error.
  EXPECT_EQ(*call("clear_desktop_session"), "null");
}

TEST_F(Commands, StoreDesktopSessionErrors) {
  auto s = session_json();
  s.erase("email");
  s.erase("userId");
  EXPECT_EQ(call("store_desktop_session", json{{"apiBase", "x"}, {"session", s}}).error(),
            "invalid args `session` for command `store_desktop_session`: missing field `email`");
  EXPECT_EQ(call("store_desktop_session", json{{"apiBase", "x"}, {"session", "s"}}).error(),
            "invalid args `session` for command `store_desktop_session`: invalid type: string "
            "\"s\", expected struct StoredSession");
  EXPECT_EQ(call("store_desktop_session", json{{"session", session_json()}}).error(),
            "invalid args `apiBase` for command `store_desktop_session`: command "
            "store_desktop_session missing required key apiBase");
  EXPECT_EQ(call("store_desktop_session", std::nullopt).error(),
            "invalid args `apiBase` for command `store_desktop_session`: command "
            "store_desktop_session expected a value for key apiBase but the IPC call used a bytes "
            "payload");

  // The session file cannot be written: nothing else changes.
  write_bytes(file("api-base.txt"), "old");
  // A folder in place of desktop-session.json makes writing it fail with an OS error.
  // api-base.txt, the slot and the wake count must then be unchanged, so a failed store leaves no
  // partial change.
  fs::create_directories(file("desktop-session.json") / "blocked");
  auto failed =
      call("store_desktop_session", json{{"apiBase", "new"}, {"session", session_json()}});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
  EXPECT_EQ(read_bytes(file("api-base.txt")), "old");
  EXPECT_FALSE(slot());
  EXPECT_EQ(receiver.queued(), 0u);
}

TEST_F(Commands, UploadPreferences) {
  EXPECT_EQ(*call("get_upload_preferences"), R"({"autoUpload":true})");
  EXPECT_EQ(*call("set_upload_preferences", json{{"autoUpload", false}}),
            R"({"autoUpload":false})");
  // The file's length is fixed at 25 bytes, so any change to its format must update this.
  EXPECT_EQ(read_bytes(file("upload-preferences.json")).size(), 25u);
  EXPECT_EQ(*call("get_upload_preferences"), R"({"autoUpload":false})");
  // A string where a boolean is expected is refused, and the stored value stays false.
  EXPECT_EQ(call("set_upload_preferences", json{{"autoUpload", "true"}}).error(),
            "invalid args `autoUpload` for command `set_upload_preferences`: invalid type: string "
            "\"true\", expected a boolean");
  EXPECT_EQ(*call("get_upload_preferences"), R"({"autoUpload":false})");
}

TEST_F(Commands, EnqueueArgumentErrors) {
  auto base = json{{"path", temp_recording().string()},
                   {"durationSeconds", 0},
                   {"startedAt", "2024-05-02T09:00:00"},
                   {"endedAt", "2024-05-02T09:30:00"}};
  // Copies base with key replaced by value, or with key removed when value is a discarded JSON
  // value.
  auto with = [&](const char* key, json value) {
    auto p = base;
    if (value.is_discarded())
      p.erase(key);
    else
      p[key] = value;
    return call("enqueue_upload_job", p);
  };
  EXPECT_EQ(with("path", json(json::value_t::discarded)).error(),
            "invalid args `path` for command `enqueue_upload_job`: command enqueue_upload_job "
            "missing required key path");
  EXPECT_EQ(with("durationSeconds", 12.5).error(),
            "invalid args `durationSeconds` for command `enqueue_upload_job`: invalid type: "
            "floating point `12.5`, expected u64");
  EXPECT_EQ(with("durationSeconds", -1).error(),
            "invalid args `durationSeconds` for command `enqueue_upload_job`: invalid value: "
            "integer `-1`, expected u64");
  EXPECT_EQ(with("shiftId", 7).error(),
            "invalid args `shiftId` for command `enqueue_upload_job`: invalid type: integer `7`, "
            "expected a string");
  auto both = base;
  both["path"] = 1;
  both["durationSeconds"] = "x";
  // With two bad arguments, only the error for path is reported.
  EXPECT_EQ(call("enqueue_upload_job", both).error(),
            "invalid args `path` for command `enqueue_upload_job`: invalid type: integer `1`, "
            "expected a string");
  // An array payload has no keys, so path is reported missing.
  EXPECT_EQ(call("enqueue_upload_job", json::array()).error(),
            "invalid args `path` for command `enqueue_upload_job`: command enqueue_upload_job "
            "missing required key path");
  // No refused call may leave a job file or send a wake.
  EXPECT_EQ(upload::list_jobs(dir.path())->size(), 0u);
  EXPECT_EQ(receiver.queued(), 0u);
}

TEST_F(Commands, EnqueueIsAlwaysPendingAndWakes) {
  // autoUpload is turned off first, to show that enqueue still makes a pending job.
  ASSERT_TRUE(save_upload_preferences(dir.path(), false).ok());
  auto src = temp_recording("12345");
  auto r = call("enqueue_upload_job", json{{"path", src.string()},
                                           {"durationSeconds", 0},
                                           {"startedAt", "2024-05-02T09:00:00"},
                                           {"endedAt", "2024-05-02T09:30:00"},
                                           {"shiftId", nullptr},
                                           {"recordingId", "rec"}});
  ASSERT_TRUE(r.ok()) << r.error();
  auto job = json::parse(*r);
  EXPECT_EQ(job["status"], "pending");
  EXPECT_TRUE(job["shiftId"].is_null());
  EXPECT_EQ(job["recordingId"], "rec");
  EXPECT_TRUE(job["segmentIndex"].is_null());
  // The five bytes of "12345".
  EXPECT_EQ(job["fileSizeBytes"], 5);
  // The label joins the start date, the start and end times and the duration in seconds.
  EXPECT_EQ(job["label"], "2024-05-02 · 09:00–09:30 · 0s");
  EXPECT_EQ(receiver.queued(), 1u);
  // The recording is moved into the queue, so the source file is gone.
  EXPECT_FALSE(fs::exists(src));
  // The job's JSON starts with its id field.
  EXPECT_EQ(r->find("{\"id\":"), 0u);

  auto listed = call("list_upload_jobs");
  // The list holds exactly the text that enqueue returned.
  EXPECT_EQ(*listed, "[" + *r + "]");
  EXPECT_EQ(*call("pending_upload_count"), "1");
}

TEST_F(Commands, EnqueueRefusesPathsOutsideTheProgramsRecordings) {
  // A temporary folder of the test's own, so that "elsewhere" is outside it
  // wherever the build folder lies (it may itself be under /tmp).
  TempDir temporary(QUORVEL_BINARY_DIR);
  TempDir elsewhere(QUORVEL_BINARY_DIR);
  ASSERT_TRUE(temporary.ok() && elsewhere.ok());
  // TMPDIR is pointed at temporary so that temp_directory_path resolves there. Restore puts back
  // the old value, or unsets it, when the test ends, even after an early return.
  const char* old_tmpdir = std::getenv("TMPDIR");
  std::optional<std::string> saved = old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", temporary.path().c_str(), 1);
  struct Restore {
    std::optional<std::string> value;
    ~Restore() { value ? ::setenv("TMPDIR", value->c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{saved};
  auto outside = elsewhere.path() / "quorvel-1-000.mp4";
  write_bytes(outside, "secret");
  auto named = fs::temp_directory_path() / ("other-" + upload::new_job_id() + ".mp4");
  write_bytes(named, "x");
  temp_files.push_back(named);
  // Starts inside the temporary folder and climbs out of it with .., so it must be refused
  // although it begins with the allowed folder.
  auto escape = (fs::temp_directory_path() / ".." / outside.relative_path()).string();
  // A file in another folder, a file not named quorvel-, the climbing path and a bare relative
  // name all get the same refusal and are left in place.
  for (const auto& path :
       {outside.string(), named.string(), escape, std::string("quorvel-a.mp4")}) {
    auto r = call("enqueue_upload_job",
                  json{{"path", path}, {"durationSeconds", 1}, {"startedAt", ""}, {"endedAt", ""}});
    EXPECT_EQ(r.error(), "Invalid recording path.") << path;
  }
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(named));
  EXPECT_EQ(receiver.queued(), 0u);
}

TEST_F(Commands, QueueCommands) {
  EXPECT_EQ(*call("list_upload_jobs"), "[]");
  EXPECT_EQ(*call("pending_upload_count"), "0");
  // Two ready jobs and one pending job, each with a creation stamp; only ready jobs may be started
  // by hand.
  for (auto [id, status, created] : {std::tuple{"r1", upload::UploadStatus::Ready, "1"},
                                     {"r2", upload::UploadStatus::Ready, "2"},
                                     {"p", upload::UploadStatus::Pending, "3"}}) {
    auto j = upload::new_upload_job(id, "l", "p", 1, 1, "s", "e", std::nullopt);
    j.status = status;
    j.createdAt = created;
    ASSERT_TRUE(upload::save_job(dir.path(), j).ok());
  }
  EXPECT_EQ(call("start_upload_job_cmd", json{{"jobId", "p"}}).error(),
            "Only ready chunks can be uploaded manually.");
  auto started = call("start_upload_job_cmd", json{{"jobId", "r1"}});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(json::parse(*started)["status"], "pending");
  // r1 is already started, so only r2 is left to start, which gives 1. Each start sent one wake, 2
  // in all.
  EXPECT_EQ(*call("start_all_ready_uploads_cmd"), "1");
  EXPECT_EQ(receiver.queued(), 2u);
  EXPECT_EQ(call("retry_upload_job", json{{"jobId", 5}}).error(),
            "invalid args `jobId` for command `retry_upload_job`: invalid type: integer `5`, "
            "expected a string");
  // An id such as .. is refused with its own message before any job is looked up.
  EXPECT_EQ(call("retry_upload_job", json{{"jobId", ".."}}).error(), "Invalid upload job id.");
  auto retried = call("retry_upload_job", json{{"jobId", "p"}});
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(*retried, upload::upload_job_to_json(*upload::load_job(dir.path(), "p")));
  // After the retry, all three jobs count as pending.
  EXPECT_EQ(*call("pending_upload_count"), "3");
}

TEST_F(Commands, MissingSharedState) {
  // A second app with no state managed; the body must fail with a message that names the missing
  // state.
  auto [bare, bare_backend] = testing::make_fake_app();
  quorvel::json::ArgReader args("pending_upload_count", json::object());
  for (const auto& spec : table) {
    if (spec.name != "pending_upload_count") continue;
    EXPECT_EQ(spec.body(CommandContext{bare, args}).error(),
              "shared state `uploadState` is not registered for command `pending_upload_count`");
  }
}

}  // namespace
}  // namespace quorvel::app
