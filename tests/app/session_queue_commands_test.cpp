// The session and queue command bodies, called through the command table
// with a windowless application handle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "app/command_runtime.hpp"
#include "app/command_table.hpp"
#include "app/commands.hpp"
#include "app/session_restore.hpp"
#include "common/test_points.hpp"
#include "settings/settings_files.hpp"
#include "support/dev_backend.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "upload/api_client.hpp"
#include "upload/hand_over.hpp"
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

// A job whose fields other than its id and status do not matter.
upload::UploadJob stub_job(std::string id,
                           upload::UploadStatus status = upload::UploadStatus::Pending) {
  // Designated initializers name each field given, so any field of the argument struct left out
  // keeps its default value.
  return upload::new_upload_job({.id = std::move(id),
                                 .label = "l",
                                 .localPath = "p",
                                 .fileSizeBytes = 1,
                                 .durationSeconds = 1,
                                 .startedAt = "s",
                                 .endedAt = "e",
                                 .status = status});
}

// Each test gets a fresh data folder, a fake app with UploadState managed on it, and a table
// holding only the session and queue commands.
class Commands : public ::testing::Test {
 protected:
  TempDir dir;
  shell::AppHandle app;
  std::shared_ptr<testing::FakeBackend> backend;
  std::shared_ptr<UploadState> state;
  // The receiving end of the wake channel; queued() on it counts how many wakes the commands sent,
  // and the tests check that count after each call.
  upload::WakeReceiver receiver;
  CommandList table;

  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    std::tie(app, backend) = testing::make_fake_app();
    auto [sender, r] = upload::make_wake_channel();
    receiver = std::move(r);
    // The data folder given to UploadState is the test's own folder, so every file the commands
    // write or list lands there and vanishes with it.
    state = std::make_shared<UploadState>(
        UploadState{sender, std::make_shared<upload::PassRunning>(), dir.path(),
                    std::make_shared<upload::UploadSessionSlot>()});
    app.manage(state);
    add_session_commands(table);
    add_queue_commands(table);
  }

  // Finds the spec by name. A spec without an answering function returns its body's result
  // directly. Otherwise a Responder fulfils a local promise with the text, or with an error when
  // ok is false, and the call blocks on the future. A name not in the table is reported as a test
  // failure plus an error result.
  Result<std::string> call(const std::string& name, std::optional<json> payload = json::object()) {
    for (const auto& spec : table) {
      if (spec.name != name) continue;
      EXPECT_EQ(spec.kind, CommandKind::Sync) << name;
      // A nullopt payload reaches the reader as a bytes payload, which it refuses at the first key
      // lookup (see StoreDesktopSessionErrors).
      quorvel::json::ArgReader args(name, std::move(payload));
      if (!spec.answering) return spec.body(CommandContext{app, args});
      std::promise<Result<std::string>> answer;
      spec.answering(CommandContext{app, args}, shell::Responder([&](bool ok, std::string text) {
                       answer.set_value(ok ? Result<std::string>(std::move(text))
                                           : Result<std::string>(err(std::move(text))));
                     }));
      // The promise lives on this stack frame and the responder captures it by reference, so the
      // answer must be awaited here before the frame ends.
      return answer.get_future().get();
    }
    ADD_FAILURE() << "no command " << name;
    return err("no command");
  }
  std::optional<upload::UploadSession> slot() {
    // Empty when no session was set or after a clear; the tests compare it with the expected
    // UploadSession after each command.
    return upload::read_upload_session(*state->session_slot);
  }
  fs::path file(const char* name) const { return dir.path() / name; }

  // A finished recording where the recorder leaves them.
  fs::path temp_recording(const std::string& bytes = "video") {
    // The name follows the quorvel-<id>.mp4 pattern in the system temporary folder, which enqueue
    // accepts. The path is recorded so that TearDown can remove the file if a command did not take
    // it.
    auto p = fs::temp_directory_path() / ("quorvel-" + upload::new_job_id() + ".mp4");
    write_bytes(p, bytes);
    temp_files.push_back(p);
    return p;
  }
  std::vector<fs::path> temp_files;
  void TearDown() override {
    // The non-throwing fs::remove returns false for a file that is already gone, so recordings the
    // commands moved away cause no error here.
    for (auto& p : temp_files) fs::remove(p);
  }

  // A complete session without profileId and lastName; the stored form written back adds both as
  // null, as the expected text in StoreLoadAndClearDesktopSession shows.
  json session_json() {
    return json::parse(
        R"({"accessToken":"at","refreshToken":"rt","expiresAt":-9223372036854775808,"email":"e","userId":"u","firstName":"F"})");
  }
};

// Empty strings pass for all three required keys. The session reaches the slot and sends one wake,
// but no desktop-session.json is written; that file is left to store_desktop_session.
TEST_F(Commands, SetAndClearUploadSession) {
  EXPECT_EQ(
      *call("set_upload_session", json{{"apiBase", ""}, {"accessToken", ""}, {"refreshToken", ""}}),
      "null");
  EXPECT_EQ(slot(), (upload::UploadSession{"", "", ""}));
  EXPECT_EQ(receiver.queued(), 1u);
  EXPECT_FALSE(fs::exists(file("desktop-session.json")));
  // Without refreshToken the call is refused, with a text naming both the key and the command.
  auto missing = call("set_upload_session", json{{"apiBase", "x"}, {"accessToken", "a"}});
  EXPECT_EQ(missing.error(),
            "invalid args `refreshToken` for command `set_upload_session`: command "
            "set_upload_session missing required key refreshToken");
  EXPECT_EQ(*call("clear_upload_session"), "null");
  EXPECT_FALSE(slot());
}

TEST_F(Commands, StoreLoadAndClearDesktopSession) {
  EXPECT_EQ(*call("load_desktop_session"), "null");
  // apiBase is trimmed before it is written to api-base.txt, while the slot keeps the untrimmed
  // text. An unknown key such as uploadState is ignored rather than refused.
  auto stored = call("store_desktop_session", json{{"apiBase", "  https://api.example/ "},
                                                   {"session", session_json()},
                                                   {"uploadState", "ignored"}});
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(read_bytes(file("api-base.txt")), "https://api.example/");
  EXPECT_EQ(slot(), (upload::UploadSession{"  https://api.example/ ", "at", "rt", "u"}));
  EXPECT_EQ(receiver.queued(), 1u);
  // The answer, the file and a later load all carry this same text: keys in a fixed order and
  // missing optional fields written as null.
  const std::string expected =
      R"({"accessToken":"at","refreshToken":"rt","expiresAt":-9223372036854775808,"email":"e",)"
      R"("userId":"u","profileId":null,"firstName":"F","lastName":null})";
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(read_bytes(file("desktop-session.json")), expected);
  EXPECT_EQ(*call("load_desktop_session"), expected);

  EXPECT_EQ(*call("clear_desktop_session"), "null");
  EXPECT_FALSE(slot());
  EXPECT_FALSE(fs::exists(file("desktop-session.json")));
  EXPECT_FALSE(fs::exists(file("api-base.txt")));
  // Clearing again with nothing stored still answers null rather than an error.
  EXPECT_EQ(*call("clear_desktop_session"), "null");
}

// The page's renewals go to the native owner of the lineage: one redemption,
// written into the stored session, and a copy of a spent token (a late
// renewal, a profile patch) never puts it back.
class Renewals : public Commands {
 protected:
  // One dev back end serves the whole suite and is reset in each SetUp, so request counts start
  // from zero in every test.
  static void SetUpTestSuite() { backend_ = new testing::DevBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  // The slot's persist hook is set to persist_renewals_in for the test's folder, so the renewed
  // sessions checked below reach desktop-session.json there.
  void SetUp() override {
    Commands::SetUp();
    backend_->reset();
    // As set-up wires it.
    state->session_slot->persist = persist_renewals_in(dir.path());
  }
  // The asynchronous command, answered from its own thread.
  Result<std::string> renew(const std::string& token) {
    // Unlike call, this expects an Async spec and always goes through answering; the future blocks
    // the test thread until the command answers from its own thread.
    for (const auto& spec : table) {
      if (spec.name != "renew_desktop_session") continue;
      EXPECT_EQ(spec.kind, CommandKind::Async);
      quorvel::json::ArgReader args(spec.name, json{{"refreshToken", token}});
      std::promise<Result<std::string>> answer;
      spec.answering(CommandContext{app, args}, shell::Responder([&](bool ok, std::string text) {
                       answer.set_value(ok ? Result<std::string>(std::move(text))
                                           : Result<std::string>(err(std::move(text))));
                     }));
      return answer.get_future().get();
    }
    ADD_FAILURE() << "no renew_desktop_session";
    return err("no command");
  }
  json signed_in(const std::string& first_name = "Dev") {
    return {{"accessToken", "dev-access-token"},
            {"refreshToken", "dev-refresh-token"},
            {"expiresAt", 1},
            {"email", "worker@example.com"},
            {"userId", "user-0001"},
            {"firstName", first_name}};
  }
  // The number of refresh requests the back end received tells a redeemed renewal apart from one
  // answered with the session already stored.
  std::size_t refreshes() const {
    return backend_->requests_to("/api/desktop/auth/refresh").size();
  }
  static testing::DevBackend* backend_;
};
testing::DevBackend* Renewals::backend_ = nullptr;

TEST_F(Renewals, ARenewalIsStoredOnceAndASpentTokenNeverComesBack) {
  ASSERT_TRUE(
      call("store_desktop_session", json{{"apiBase", backend_->base()}, {"session", signed_in()}})
          .ok());
  auto renewed = renew("dev-refresh-token");
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  auto stored = json::parse(*renewed);
  EXPECT_NE(stored["refreshToken"], "dev-refresh-token");
  EXPECT_NE(stored["expiresAt"], 1);
  EXPECT_EQ(stored["email"], "worker@example.com");
  EXPECT_EQ(read_bytes(file("desktop-session.json")), *renewed);
  EXPECT_EQ(slot(), (upload::UploadSession{backend_->base(), stored["accessToken"],
                                           stored["refreshToken"], "user-0001"}));
  auto events = backend->events_named("session://tokens-refreshed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json()["spentRefreshToken"], "dev-refresh-token");

  // A second renewal with the spent token: the same session, unredeemed.
  EXPECT_EQ(*renew("dev-refresh-token"), *renewed);
  // Two renewals but still one refresh request: the second was answered without reaching the back
  // end.
  EXPECT_EQ(refreshes(), 1u);

  // A profile patch that still carries the spent token keeps the current
  // tokens with their expiry and stores the rest.
  auto patched = call("store_desktop_session",
                      json{{"apiBase", backend_->base()}, {"session", signed_in("Renamed")}});
  ASSERT_TRUE(patched.ok()) << patched.error();
  auto after = json::parse(*patched);
  EXPECT_EQ(after["refreshToken"], stored["refreshToken"]);
  EXPECT_EQ(after["accessToken"], stored["accessToken"]);
  EXPECT_EQ(after["expiresAt"], stored["expiresAt"]);
  EXPECT_EQ(after["firstName"], "Renamed");
  EXPECT_EQ(read_bytes(file("desktop-session.json")), *patched);
  EXPECT_EQ(slot()->refreshToken, stored["refreshToken"]);

  // A token never issued, and later the current token once the session is cleared, both get the
  // same signed-out text, and the refresh count stays at one.
  EXPECT_EQ(renew("refresh-of-nobody").error(), "This session is no longer signed in.");
  ASSERT_TRUE(call("clear_desktop_session").ok());
  EXPECT_EQ(renew(stored["refreshToken"]).error(), "This session is no longer signed in.");
  EXPECT_EQ(refreshes(), 1u);
}

// The refusal of a 401 says so (the page signs out on it); a back end in
// trouble does not.
TEST_F(Renewals, RefusalsCarryTheirStatus) {
  ASSERT_TRUE(
      call("store_desktop_session", json{{"apiBase", backend_->base()}, {"session", signed_in()}})
          .ok());
  // With a 503 on refresh, the expired-session text carries the status. Revoking refresh tokens on
  // the back end then makes the next attempt come back as 401.
  backend_->fault({{"path", "/api/desktop/auth/refresh"}, {"status", 503}});
  EXPECT_EQ(renew("dev-refresh-token").error(),
            "Session expired. Sign in again. (503 Service Unavailable)");
  backend_->post("/__control/tokens/revoke-refresh", json::object());
  EXPECT_EQ(renew("dev-refresh-token").error(),
            "Session expired. Sign in again. (401 Unauthorized)");
  // Neither refusal touched the slot: it still holds the original refresh token.
  EXPECT_EQ(slot()->refreshToken, "dev-refresh-token");
}

// userId is optional and becomes the fourth field of the slot's session; a non-string value is
// refused with a typed error.
TEST_F(Commands, SetUploadSessionTakesTheWorker) {
  ASSERT_TRUE(call("set_upload_session", json{{"apiBase", "b"},
                                              {"accessToken", "a"},
                                              {"refreshToken", "r"},
                                              {"userId", "user-0002"}})
                  .ok());
  EXPECT_EQ(slot(), (upload::UploadSession{"b", "a", "r", "user-0002"}));
  EXPECT_EQ(call("set_upload_session",
                 json{{"apiBase", "b"}, {"accessToken", "a"}, {"refreshToken", "r"}, {"userId", 5}})
                .error(),
            "invalid args `userId` for command `set_upload_session`: invalid type: integer `5`, "
            "expected a string");
}

TEST_F(Commands, StoreDesktopSessionErrors) {
  auto s = session_json();
  // With both email and userId removed, only the first missing field, email, is reported.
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
  // The bytes payload is refused at apiBase, the first key read.
  EXPECT_EQ(call("store_desktop_session", std::nullopt).error(),
            "invalid args `apiBase` for command `store_desktop_session`: command "
            "store_desktop_session expected a value for key apiBase but the IPC call used a bytes "
            "payload");

  // The session file cannot be written: nothing else changes.
  write_bytes(file("api-base.txt"), "old");
  // A folder at the session file's path makes writing it fail. The checks below show the failure
  // comes before api-base.txt is replaced, the slot is filled or a wake is sent.
  fs::create_directories(file("desktop-session.json") / "blocked");
  auto failed =
      call("store_desktop_session", json{{"apiBase", "new"}, {"session", session_json()}});
  ASSERT_FALSE(failed.ok());
  // Only the os error suffix is pinned; the system's wording before it is not checked.
  EXPECT_NE(failed.error().find("(os error "), std::string::npos) << failed.error();
  EXPECT_EQ(read_bytes(file("api-base.txt")), "old");
  EXPECT_FALSE(slot());
  EXPECT_EQ(receiver.queued(), 0u);
}

TEST_F(Commands, UploadPreferences) {
  // With no preferences file, autoUpload reads as true.
  EXPECT_EQ(*call("get_upload_preferences"), R"({"autoUpload":true})");
  EXPECT_EQ(*call("set_upload_preferences", json{{"autoUpload", false}}),
            R"({"autoUpload":false})");
  // The written file's exact length is checked, which fixes its stored form byte for byte.
  EXPECT_EQ(read_bytes(file("upload-preferences.json")).size(), 25u);
  EXPECT_EQ(*call("get_upload_preferences"), R"({"autoUpload":false})");
  // The string "true" is refused rather than coerced, and the value stored before stays false.
  EXPECT_EQ(call("set_upload_preferences", json{{"autoUpload", "true"}}).error(),
            "invalid args `autoUpload` for command `set_upload_preferences`: invalid type: string "
            "\"true\", expected a boolean");
  EXPECT_EQ(*call("get_upload_preferences"), R"({"autoUpload":false})");
}

TEST_F(Commands, EnqueueArgumentErrors) {
  // A valid request; `with` changes or erases one key so that each expected error belongs to that
  // key alone.
  auto base = json{{"path", temp_recording().string()},
                   {"durationSeconds", 0},
                   {"startedAt", "2024-05-02T09:00:00"},
                   {"endedAt", "2024-05-02T09:30:00"}};
  // A discarded json value serves as the marker for erasing the key instead of setting it.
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
  // durationSeconds must be an unsigned integer: a float and a negative number are refused with
  // different texts.
  EXPECT_EQ(with("durationSeconds", 12.5).error(),
            "invalid args `durationSeconds` for command `enqueue_upload_job`: invalid type: "
            "floating point `12.5`, expected u64");
  EXPECT_EQ(with("durationSeconds", -1).error(),
            "invalid args `durationSeconds` for command `enqueue_upload_job`: invalid value: "
            "integer `-1`, expected u64");
  EXPECT_EQ(with("shiftId", 7).error(),
            "invalid args `shiftId` for command `enqueue_upload_job`: invalid type: integer `7`, "
            "expected a string");
  // With two bad keys only path is reported, so path is checked before durationSeconds.
  auto both = base;
  both["path"] = 1;
  both["durationSeconds"] = "x";
  EXPECT_EQ(call("enqueue_upload_job", both).error(),
            "invalid args `path` for command `enqueue_upload_job`: invalid type: integer `1`, "
            "expected a string");
  // An array has no keys, so it fails as a missing path.
  EXPECT_EQ(call("enqueue_upload_job", json::array()).error(),
            "invalid args `path` for command `enqueue_upload_job`: command enqueue_upload_job "
            "missing required key path");
  // None of the refusals saved a job or woke the queue.
  EXPECT_EQ(upload::list_jobs(dir.path())->size(), 0u);
  EXPECT_EQ(receiver.queued(), 0u);
}

TEST_F(Commands, EnqueueIsAlwaysPendingAndWakes) {
  // Auto-upload is switched off first, yet the job still comes back pending and sends a wake, so
  // that preference does not decide the status here.
  ASSERT_TRUE(settings::save_upload_preferences(dir.path(), false).ok());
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
  EXPECT_EQ(job["fileSizeBytes"], 5);
  // The label joins the date, the start and end times and the duration; durationSeconds 0 shows as
  // 0s.
  EXPECT_EQ(job["label"], "2024-05-02 · 09:00–09:30 · 0s");
  EXPECT_EQ(receiver.queued(), 1u);
  // The recording was moved into the queue, not copied, since its source path is gone.
  EXPECT_FALSE(fs::exists(src));
  // The answer starts with the id key, which pins the field order of the serialised job.
  EXPECT_EQ(r->find("{\"id\":"), 0u);

  auto listed = call("list_upload_jobs");
  // The list holds the same serialisation the enqueue call answered, inside an array.
  EXPECT_EQ(*listed, "[" + *r + "]");
  EXPECT_EQ(*call("pending_upload_count"), "1");
}

TEST_F(Commands, EnqueueRefusesPathsOutsideTheProgramsRecordings) {
  // A temporary folder of the test's own, so that "elsewhere" is outside it
  // wherever the build folder lies (it may itself be under /tmp).
  TempDir temporary(QUORVEL_BINARY_DIR);
  TempDir elsewhere(QUORVEL_BINARY_DIR);
  ASSERT_TRUE(temporary.ok() && elsewhere.ok());
  // TMPDIR is pointed at the test's own folder, so fs::temp_directory_path resolves into it for
  // the rest of the test.
  const char* old_tmpdir = std::getenv("TMPDIR");
  std::optional<std::string> saved =
      old_tmpdir ? std::optional<std::string>(old_tmpdir) : std::nullopt;
  ::setenv("TMPDIR", temporary.path().c_str(), 1);
  // Restore puts TMPDIR back when the scope ends, including an early return from a failed ASSERT.
  struct Restore {
    std::optional<std::string> value;
    ~Restore() { value ? ::setenv("TMPDIR", value->c_str(), 1) : ::unsetenv("TMPDIR"); }
  } restore{saved};
  // A recording-style name that lies outside the temporary folder.
  auto outside = elsewhere.path() / "quorvel-1-000.mp4";
  write_bytes(outside, "secret");
  // Inside the temporary folder but without the quorvel- prefix.
  auto named = fs::temp_directory_path() / ("other-" + upload::new_job_id() + ".mp4");
  write_bytes(named, "x");
  temp_files.push_back(named);
  // Starts inside the temporary folder and climbs out with .., so a check on the text prefix alone
  // would accept it.
  auto escape = (fs::temp_directory_path() / ".." / outside.relative_path()).string();
  for (const auto& path :
       {outside.string(), named.string(), escape, std::string("quorvel-a.mp4")}) {
    auto r = call("enqueue_upload_job",
                  json{{"path", path}, {"durationSeconds", 1}, {"startedAt", ""}, {"endedAt", ""}});
    EXPECT_EQ(r.error(), "Invalid recording path.") << path;
  }
  // Refused files are left where they were.
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(named));
  EXPECT_EQ(receiver.queued(), 0u);
}

// A temporary folder of the test's own (the build folder may itself lie
// under /tmp), a folder outside it with a file worth stealing, and a Drive
// stand-in that records every upload.
class OwnRecordings : public Commands {
 protected:
  // One dev back end takes the uploads for the suite; SetUp resets it, and it records every
  // request it receives.
  static void SetUpTestSuite() { drive_ = new testing::DevBackend(); }
  static void TearDownTestSuite() {
    delete drive_;
    drive_ = nullptr;
  }
  void SetUp() override {
    Commands::SetUp();
    // TMPDIR is saved and redirected after the base SetUp and restored in TearDown before the base
    // TearDown runs, so each test sees `temporary` as the system temporary folder.
    ASSERT_TRUE(temporary.ok() && elsewhere.ok());
    const char* old = std::getenv("TMPDIR");
    saved_tmpdir = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", temporary.path().c_str(), 1);
    drive_->reset();
    // The outside file is rewritten in every test, so the final checks can confirm its six bytes
    // were neither read into a job nor changed.
    write_bytes(secret(), "secret");
  }
  void TearDown() override {
    saved_tmpdir ? ::setenv("TMPDIR", saved_tmpdir->c_str(), 1) : ::unsetenv("TMPDIR");
    Commands::TearDown();
  }
  fs::path tmp(const std::string& name) const { return temporary.path() / name; }
  fs::path secret() const { return elsewhere.path() / "quorvel-secret.mp4"; }

  Result<std::string> enqueue(const std::string& path) {
    return call("enqueue_upload_job",
                json{{"path", path}, {"durationSeconds", 1}, {"startedAt", ""}, {"endedAt", ""}});
  }
  // Each upload asks the back end for a new upload session URL, so no two calls share one.
  Result<std::string> upload(const std::string& path, const std::string& mime = "video/mp4") {
    return call(
        "upload_recording_to_drive",
        json{{"path", path}, {"uploadUrl", drive_->new_drive_session()}, {"mimeType", mime}});
  }
  // Counts the entries under pending in the data folder. Given an error_code, a missing folder
  // does not throw; the iterator equals the end iterator, and the count is zero.
  std::size_t job_folders() const {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(
        fs::directory_iterator(dir.path() / "pending", ec), fs::directory_iterator()));
  }

  static testing::DevBackend* drive_;
  // Members built for each test, so every test gets fresh folders inside the build folder.
  TempDir temporary{QUORVEL_BINARY_DIR};
  TempDir elsewhere{QUORVEL_BINARY_DIR};
  std::optional<std::string> saved_tmpdir;
};
testing::DevBackend* OwnRecordings::drive_ = nullptr;

TEST_F(OwnRecordings, BothCommandsRefuseWhatIsNotTheProgramsOwn) {
  const std::string t = temporary.path().string();
  write_bytes(tmp("notes.txt"), "notes");
  // A folder link from the temporary folder to `elsewhere`: paths through it read as inside but
  // resolve outside.
  fs::create_directory_symlink(elsewhere.path(), tmp("link"));
  write_bytes(elsewhere.path() / "notes.txt", "outside notes");
  fs::create_directories(tmp("quorvel-dir.mp4"));
  write_bytes(tmp("quorvel-dir.mp4") / "inside", "x");
  fs::create_symlink(secret(), tmp("quorvel-link.mp4"));
  write_bytes(tmp("quorvel-a\n.mp4"), "a line break in the name");
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string path;
  };
  // The NUL cases are std::string literals with the s suffix, so the text after the NUL stays in
  // the string; as a C string it would end at notes.txt.
  const std::vector<Case> cases = {
      {"a NUL cuts the name short", t + "/notes.txt\0/quorvel-a.mp4"s},
      {"a NUL behind a folder link", t + "/link/notes.txt\0/quorvel-a.mp4"s},
      {"a folder link inside the temporary folder", t + "/link/quorvel-secret.mp4"},
      {"a folder with a recording's name", t + "/quorvel-dir.mp4"},
      {"the file a link", t + "/quorvel-link.mp4"},
      {"a control character", t + "/quorvel-a\n.mp4"},
      {"relative", "quorvel-a.mp4"},
  };
  // An accepted result turns into text that cannot equal the refusal, so a failure shows what was
  // returned.
  auto answer = [](const Result<std::string>& r) { return r ? "accepted: " + *r : r.error(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(answer(enqueue(c.path)), "Invalid recording path.");
    EXPECT_EQ(answer(upload(c.path)), "Invalid recording path.");
  }
  // Besides refusing, neither command made a job folder, sent a wake or uploaded anything, and
  // every file, folder and link keeps its content and type.
  EXPECT_EQ(job_folders(), 0u);
  EXPECT_EQ(receiver.queued(), 0u);
  EXPECT_TRUE(drive_->requests_to("/upload/drive/").empty());
  EXPECT_EQ(read_bytes(secret()), "secret");
  EXPECT_EQ(read_bytes(tmp("notes.txt")), "notes");
  EXPECT_EQ(read_bytes(elsewhere.path() / "notes.txt"), "outside notes");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp("quorvel-dir.mp4"))));
  EXPECT_TRUE(fs::is_symlink(tmp("quorvel-link.mp4")));
}

// A FIFO or a device node with a recording's name is refused by its type,
// before anything opens it: opening a FIFO would wait for a writer, and a
// device node would reach its driver (one for a device that does not exist
// answers "No such device or address").
TEST_F(OwnRecordings, SpecialFilesAreRefusedBeforeTheyAreOpened) {
  const auto fifo = tmp("quorvel-fifo.mp4");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<fs::path> special = {fifo};
  const auto null_node = tmp("quorvel-null.mp4");
  const auto missing_tty = tmp("quorvel-tty.mp4");
  // Making device nodes needs rights the test may not have. Both nodes must be made, or only the
  // FIFO is checked.
  const bool nodes = ::mknod(null_node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0 &&
                     ::mknod(missing_tty.c_str(), S_IFCHR | 0600, ::makedev(4, 255)) == 0;
  if (nodes) special.insert(special.end(), {null_node, missing_tty});
  for (const auto& path : special) {
    SCOPED_TRACE(path.filename().string());
    auto queued = enqueue(path.string());
    EXPECT_EQ(queued ? "accepted" : queued.error(), "Invalid recording path.");
    auto sent = upload(path.string());
    EXPECT_EQ(sent ? "accepted" : sent.error(), "Invalid recording path.");
    EXPECT_FALSE(fs::is_regular_file(path));  // left where it was
  }
  EXPECT_EQ(job_folders(), 0u);
  EXPECT_TRUE(drive_->requests_to("/upload/drive/").empty());
  // The skip comes after the FIFO checks, so they still count when the nodes could not be made.
  if (!nodes) GTEST_SKIP() << "device nodes cannot be made here; the FIFO was checked";
}

// The name is swapped for a link to a file outside, a folder or another
// file while the commands run: what is queued or uploaded is always the
// program's own file, the outside file stays where it is, and nothing that
// was refused stays in the queue or is adopted at the next start.
TEST_F(OwnRecordings, ANameSwappedForALinkIsNeverQueuedNorUploaded) {
  const auto race = tmp("quorvel-race.mp4");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The swapper cycles three replacements by i mod 3: a regular file holding own, a symlink to
    // the outside file, and a folder with a file inside.
    for (int i = 0; !stop; ++i) {
      auto next = tmp("next-" + std::to_string(i));
      std::error_code ec;
      if (i % 3 == 0) {
        write_bytes(next, "own");
      } else if (i % 3 == 1) {
        fs::create_symlink(secret(), next, ec);
      } else {
        fs::create_directory(next, ec);
        write_bytes(next / "inside", "x");
      }
      // Exchanged, so that the name never goes missing: whatever held it goes.
      if (::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, race.c_str(), RENAME_EXCHANGE) != 0)
        ::rename(next.c_str(), race.c_str());
      // After the exchange, or the fallback rename when the exchange fails (as on the first pass,
      // when the name does not exist yet), whatever held the name now sits at next and is deleted.
      fs::remove_all(next, ec);
    }
  });
  std::size_t queued = 0;
  // Both commands try the moving name 300 times. Each accepted job must point to a regular file,
  // not a link, that holds own.
  for (int i = 0; i < 300; ++i) {
    auto job = enqueue(race.string());
    if (job) {
      ++queued;
      auto local = json::parse(*job)["localPath"].get<std::string>();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(local))) << local;
      EXPECT_EQ(read_bytes(local), "own");
    } else {
      // Only two refusals are allowed: the path check, or a failed move into the pending queue.
      EXPECT_TRUE(job.error() == "Invalid recording path." ||
                  job.error().rfind("Unable to move recording into pending queue: ", 0) == 0)
          << job.error();
    }
    auto id = upload(race.string());
    if (id) {
      // An accepted upload must have sent own, never the outside file's bytes.
      EXPECT_EQ(drive_->file_bytes(json::parse(*id)["id"]), "own");
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(read_bytes(secret()), "secret");
  EXPECT_EQ(fs::file_size(secret()), 6u);
  // Each accepted enqueue left exactly one job folder and one listed job; refused attempts left
  // nothing behind.
  EXPECT_EQ(job_folders(), queued);
  auto listed = upload::list_jobs(dir.path());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), queued);
  // Adopting orphaned recordings finds none, so no refused file was left where the next start
  // would take it in.
  auto adopted = upload::adopt_orphaned_recordings(
      dir.path(), std::numeric_limits<std::uint64_t>::max(), true, state->wake_sender);
  ASSERT_TRUE(adopted.ok()) << adopted.error();
  EXPECT_EQ(adopted->size(), 0u);
  // How often the swapper won depends on the machine; what holds either way
  // is the above. The same name holding the program's own file, once the
  // swapping is over, is taken by both commands.
  fs::remove_all(race);
  write_bytes(race, "own");
  EXPECT_TRUE(upload(race.string()).ok());
  EXPECT_TRUE(enqueue(race.string()).ok());
}

// Every value that goes into a header or a request's address, from the page
// or from the back end, is refused where it enters with a text that names
// it, changes nothing, and never reaches the wire; the HTTP client refuses
// what entered unchecked.
TEST_F(OwnRecordings, UnsafeHeaderValuesAreRefusedWhereTheyEnter) {
  using namespace std::string_literals;
  // Besides CR and LF, the list has NUL, tab, DEL and three multi-byte UTF-8 characters, so the
  // check must reject more than line breaks.
  const std::vector<std::pair<const char*, std::string>> unsafe = {
      {"CR", "\r"},
      {"LF", "\n"},
      {"NUL", "\0"s},
      {"tab", "\t"},
      {"DEL", "\x7F"},
      {"U+0085", "\xC2\x85"},
      {"U+2028", "\xE2\x80\xA8"},
      {"U+2029", "\xE2\x80\xA9"},
  };
  write_bytes(tmp("quorvel-1-000.mp4"), "video");
  const std::string recording = tmp("quorvel-1-000.mp4").string();
  auto answer = [](const auto& r) { return r ? std::string("accepted") : r.error(); };
  // The refusal text is built from the name each place uses for its value.
  auto refusal = [](const std::string& what) {
    return "Invalid " + what + ": it holds a line break or another control character.";
  };
  // Each place takes the unsafe text and answers; `requests` is how many
  // requests the back end may see (those that brought the value in).
  struct Place {
    const char* what;
    std::function<std::string(const std::string& bad)> enter;
    std::string expected;
    std::size_t requests = 0;
  };
  // Sends a full session through store_desktop_session with the given API base and access token.
  auto stored = [&](const std::string& api, const std::string& access) {
    auto s = session_json();
    s["accessToken"] = access;
    return answer(call("store_desktop_session", json{{"apiBase", api}, {"session", s}}));
  };
  // An API client on the dev back end with fixed tokens and the shared session slot; a failed open
  // is a test failure.
  auto client = [&] {
    auto c = upload::open_api_client({drive_->base(), "dev-access-token", "dev-refresh-token"},
                                     std::nullopt, state->session_slot);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  };
  const std::vector<Place> places = {
      {"the session's access token",
       [&](const std::string& bad) {
         // The bad character is followed by text shaped like a header line, so a value that
         // reached the wire would show as an extra header.
         return answer(
             call("set_upload_session", json{{"apiBase", drive_->base()},
                                             {"accessToken", "at" + bad + "X-Injected: yes"},
                                             {"refreshToken", "rt"}}));
       },
       refusal("access token")},
      {"the session's API base",
       [&](const std::string& bad) {
         return answer(call("set_upload_session", json{{"apiBase", drive_->base() + bad},
                                                       {"accessToken", "at"},
                                                       {"refreshToken", "rt"}}));
       },
       refusal("API base")},
      {"the stored session's access token",
       [&](const std::string& bad) {
         return stored(drive_->base(), "at" + bad + "X-Injected: yes");
       },
       refusal("access token")},
      {"the stored session's API base",
       [&](const std::string& bad) { return stored(drive_->base() + bad + "/", "at"); },
       refusal("API base")},
      {"the one-shot upload's mime type",
       [&](const std::string& bad) {
         return answer(call("upload_recording_to_drive",
                            json{{"path", recording},
                                 {"uploadUrl", drive_->new_drive_session()},
                                 {"mimeType", "video/mp4" + bad + "X-Injected: yes"}}));
       },
       refusal("mime type")},
      {"the one-shot upload's URL",
       [&](const std::string& bad) {
         return answer(call("upload_recording_to_drive",
                            json{{"path", recording},
                                 {"uploadUrl", drive_->new_drive_session() + bad + "x"},
                                 {"mimeType", "video/mp4"}}));
       },
       refusal("upload URL")},
      {"a refreshed access token from the back end",
       [&](const std::string& bad) {
         // Recordings answers 401, which drives the client to refresh, and the refresh answers
         // with a bad access token. Two requests reach the back end, and the result is an invalid
         // refresh response.
         drive_->fault({{"path", "/api/desktop/recordings"}, {"status", 401}});
         drive_->fault({{"path", "/api/desktop/auth/refresh"},
                        {"status", 200},
                        {"body", {{"accessToken", "new" + bad + "X-Injected: yes"}}}});
         auto c = client();
         return answer(upload::create_recording(c, stub_job("j")));
       },
       "Invalid refresh response", 2},
      {"an upload URL from the back end",
       [&](const std::string& bad) {
         // The upload-session endpoint returns a URL holding the bad character; the one request
         // that fetched it is the only one made.
         drive_->fault({{"path", "/api/desktop/recordings/rec-1/upload-session"},
                        {"status", 200},
                        {"body", {{"uploadUrl", drive_->base() + "/upload/drive/x" + bad}}}});
         auto c = client();
         return answer(upload::request_upload_session(c, "rec-1", stub_job("j")));
       },
       refusal("upload URL"), 1},
      {"a header line given to the HTTP client",
       [&](const std::string& bad) {
         // These calls skip the command layer and go straight to the HTTP client, which must
         // refuse the header and the address itself.
         auto c = client();
         return answer(c.http->send({"GET",
                                     drive_->base() + "/api/desktop/me",
                                     {"Content-Type: video/mp4" + bad + "X-Injected: yes"},
                                     std::nullopt}));
       },
       refusal("Content-Type header")},
      {"an address given to the HTTP client",
       [&](const std::string& bad) {
         auto c = client();
         return answer(
             c.http->send({"GET", drive_->base() + "/api/desktop/me" + bad, {}, std::nullopt}));
       },
       refusal("request URL")},
  };
  // Every place is tried with every character. The back end is reset before each try, so the
  // request count refers to that try alone.
  for (const auto& place : places) {
    for (const auto& [name, bad] : unsafe) {
      SCOPED_TRACE(std::string(place.what) + " with " + name);
      drive_->reset();
      EXPECT_EQ(place.enter(bad), place.expected);
      EXPECT_EQ(drive_->requests().size(), place.requests);
      // Beyond the refusal, no place filled the slot, sent a wake or wrote either session file.
      EXPECT_FALSE(slot());
      EXPECT_EQ(receiver.queued(), 0u);
      EXPECT_FALSE(fs::exists(file("desktop-session.json")));
      EXPECT_FALSE(fs::exists(file("api-base.txt")));
    }
  }
  // The same places take safe values, non-ASCII ones among them.
  EXPECT_EQ(*call("set_upload_session", json{{"apiBase", drive_->base()},
                                             {"accessToken", "\xC3\xA9\xC2\xA0"},
                                             {"refreshToken", "r\n"}}),
            "null");
  // store_desktop_session accepts a plain access token once the bad characters are gone.
  EXPECT_EQ(stored(drive_->base(), "at"), "accepted");
  EXPECT_EQ(
      answer(call("upload_recording_to_drive", json{{"path", recording},
                                                    {"uploadUrl", drive_->new_drive_session()},
                                                    {"mimeType", "video/mp4"}})),
      "accepted");
}

#ifdef QUORVEL_TEST_POINTS
// "Upload all" held inside its run, as a long queue holds it: the other
// commands are still answered, and more clicks join the run in progress
// without taking a thread of the task runtime, so a stop or a start still
// finds one. Every click answers with the run's result once it ends. Clicks
// are taken in their order with the other commands: once a command sent
// after them is answered, they have joined, however busy the machine.
TEST_F(Commands, UploadAllClicksJoinTheRunInProgress) {
  // Three ready jobs, so a run that starts them all answers 3.
  for (const char* id : {"r1", "r2", "r3"})
    ASSERT_TRUE(upload::save_job(dir.path(), stub_job(id, upload::UploadStatus::Ready)).ok());
  std::mutex mutex;
  std::condition_variable changed;
  int runs_held = 0;
  bool released = false;
  // The hook stops each run at start-all-round, counts it and holds it until released is set,
  // keeping the first run in progress.
  set_test_point_hook([&](std::string_view point, const fs::path&) {
    if (point != "start-all-round") return;
    std::unique_lock lock(mutex);
    ++runs_held;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  // Dispatches through the full table path with a responder that fulfils a shared promise, and
  // returns a shared future so each answer can be awaited later.
  auto answered = [&](const std::string& name) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    shell::CommandCall c{name, json::object(), "main", app,
                         shell::Responder([promise](bool ok, std::string text) {
                           promise->set_value((ok ? "ok " : "error ") + text);
                         })};
    EXPECT_TRUE(dispatch_with_table(table, c));
    return future.share();
  };
  std::vector<std::shared_future<std::string>> clicks{answered("start_all_ready_uploads_cmd")};
  bool held = false;
  {
    std::unique_lock lock(mutex);
    // Waits up to a minute for the first run to reach its hold before more clicks are sent.
    held = changed.wait_for(lock, std::chrono::seconds(60), [&] { return runs_held == 1; });
  }
  // More clicks than the runtime has threads.
  for (int i = 0; i < 6; ++i) clicks.push_back(answered("start_all_ready_uploads_cmd"));
  auto other = answered("get_upload_preferences");
  auto task = std::make_shared<std::promise<void>>();
  auto task_ran = task->get_future();
  // This task runs only if a pool thread is still free; the waiting clicks must not occupy every
  // one.
  asio::post(task_pool(), [task] { task->set_value(); });
  const bool ran = task_ran.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool other_answered = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  {
    // released is set under the lock and then notified, so a run that checks the predicate cannot
    // miss the change.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  bool all_answered = true;
  // All waits and the release come before any ASSERT, so a failed check cannot return while a run
  // is still held.
  for (auto& click : clicks)
    all_answered =
        all_answered && click.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // The hook is cleared before the checks, so later tests run without it.
  set_test_point_hook({});

  ASSERT_TRUE(held) << "the run never reached its hold";
  EXPECT_TRUE(ran) << "the clicks took every thread of the task runtime";
  ASSERT_TRUE(other_answered) << "a command waited for \"Upload all\"";
  EXPECT_EQ(other.get(), "ok {\"autoUpload\":true}");
  ASSERT_TRUE(all_answered);
  // Every click answers with the held run's result, three jobs started.
  for (auto& click : clicks) EXPECT_EQ(click.get(), "ok 3");
  // runs_held is 1, so the later clicks joined the first run rather than starting their own.
  EXPECT_EQ(runs_held, 1) << "one run for every click";
  // The run moved all three ready jobs to pending and sent a single wake.
  for (const char* id : {"r1", "r2", "r3"})
    EXPECT_EQ(upload::load_job(dir.path(), id)->status, upload::UploadStatus::Pending);
  EXPECT_EQ(receiver.queued(), 1u);
}
#endif

TEST_F(Commands, QueueCommands) {
  EXPECT_EQ(*call("list_upload_jobs"), "[]");
  EXPECT_EQ(*call("pending_upload_count"), "0");
  for (auto [id, status, created] : {std::tuple{"r1", upload::UploadStatus::Ready, "1"},
                                     {"r2", upload::UploadStatus::Ready, "2"},
                                     {"p", upload::UploadStatus::Pending, "3"}}) {
    auto j = stub_job(id, status);
    j.createdAt = created;
    ASSERT_TRUE(upload::save_job(dir.path(), j).ok());
  }
  // Only a ready job may be started by hand; p is pending.
  EXPECT_EQ(call("start_upload_job_cmd", json{{"jobId", "p"}}).error(),
            "Only ready chunks can be uploaded manually.");
  auto started = call("start_upload_job_cmd", json{{"jobId", "r1"}});
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(json::parse(*started)["status"], "pending");
  // r1 is pending after its start, so start-all finds only r2 and answers 1.
  EXPECT_EQ(*call("start_all_ready_uploads_cmd"), "1");
  // One wake from each of the two start commands.
  EXPECT_EQ(receiver.queued(), 2u);
  EXPECT_EQ(call("retry_upload_job", json{{"jobId", 5}}).error(),
            "invalid args `jobId` for command `retry_upload_job`: invalid type: integer `5`, "
            "expected a string");
  // A jobId of .. gets its own refusal, distinct from the type error just above.
  EXPECT_EQ(call("retry_upload_job", json{{"jobId", ".."}}).error(), "Invalid upload job id.");
  auto retried = call("retry_upload_job", json{{"jobId", "p"}});
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(*retried, upload::upload_job_to_json(*upload::load_job(dir.path(), "p")));
  // All three jobs now count as pending: r1 and r2 started, and p retried.
  EXPECT_EQ(*call("pending_upload_count"), "3");
}

TEST_F(Commands, MissingSharedState) {
  // A second fake app with no UploadState managed; the body run against it names the missing state
  // by its registered key, uploadState.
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
