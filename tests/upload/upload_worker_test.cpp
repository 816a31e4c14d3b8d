#include "upload/upload_worker.hpp"

#include <gtest/gtest.h>

#include <set>

#include <atomic>
#include <thread>

#include "common/text.hpp"
#include "shell/app_hooks.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "upload/pending_store.hpp"
#include "upload_test_support.hpp"

namespace quorvel::upload {
namespace {

using nlohmann::json;
using testing::DevBackend;
using namespace std::chrono_literals;

// Counted by the hooks below and compared as before/after differences, never as absolute values.
std::atomic<int> g_tooltip_refreshes{0};
std::atomic<int> g_exit_checks{0};
// Only the running test's application counts: workers of earlier tests live on.
std::atomic<shell::Backend*> g_counted_backend{nullptr};

// The hooks are process-wide and worker threads outlive single tests: set once.
void install_counting_hooks() {
  // The static initializer runs the lambda only on the first call, so later tests reuse the same
  // hooks instead of replacing them under running workers.
  static bool once = [] {
    app_hooks().refresh_tray_tooltip = [](const shell::AppHandle& app) {
      // Compares addresses: only calls for the current test's application are counted.
      if (&app.backend() == g_counted_backend) ++g_tooltip_refreshes;
    };
    app_hooks().exit_if_work_done = [](const shell::AppHandle& app) {
      if (&app.backend() == g_counted_backend) ++g_exit_checks;
    };
    return true;
  }();
  (void)once;
}

// Current time in milliseconds as a number, the same unit that nextRetryAt holds as text.
std::uint64_t now_ms() { return std::stoull(now_millis_text()); }

class WorkerTest : public ::testing::Test {
 protected:
  // One back end serves the whole suite; each SetUp resets it instead of starting a new one.
  static void SetUpTestSuite() { backend_ = new DevBackend(); }
  static void TearDownTestSuite() { delete backend_; }
  void SetUp() override {
    install_counting_hooks();
    // Set before anything runs, so the hooks count this test's application from its first event.
    g_counted_backend = fake_.second.get();
    backend_->reset();
    // Every test starts signed in with the back end's default tokens; tests that need otherwise
    // overwrite or drop the session.
    write_upload_session(*slot_, testing::session_for(*backend_));
  }

  // Runs one pass in the calling thread, so the test can inspect its results as soon as it
  // returns.
  void pass() { run_upload_pass(app_, dir_.path(), slot_); }
  std::vector<testing::RecordedEvent> upload_events() const {
    std::vector<testing::RecordedEvent> out;
    for (auto& e : fake_.second->events())
      if (e.name.rfind("upload://", 0) == 0) out.push_back(e);
    return out;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (auto& e : upload_events()) {
      std::string n = e.name;
      if (n == "upload://progress") n.append(":").append(e.json()["status"].get<std::string>());
      out.push_back(n);
    }
    return out;
  }

  static DevBackend* backend_;
  testing::TempDir dir_;
  std::pair<shell::AppHandle, std::shared_ptr<testing::FakeBackend>> fake_ =
      testing::make_fake_app();
  shell::AppHandle app_ = fake_.first;
  // Held through a shared_ptr because the worker receives the slot and keeps it.
  std::shared_ptr<UploadSessionSlot> slot_ = std::make_shared<UploadSessionSlot>();
};
DevBackend* WorkerTest::backend_ = nullptr;

TEST_F(WorkerTest, QueuedJobIsUploadedByTheThreadWithEventsInOrder) {
  auto bytes = testing::random_bytes(6'000'000);
  testing::queue_job(dir_.path(), "job-a", bytes);
  int exits_before = g_exit_checks;
  auto handles = start_upload_worker(app_, dir_.path(), slot_);
  wake_upload_worker(handles.wake_sender);
  ASSERT_TRUE(fake_.second->wait_for([](auto& ev) {
    for (auto& e : ev)
      if (e.name == "upload://completed") return true;
    return false;
  }));
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"upload://progress:creating", "upload://progress:uploading",
                                      "upload://progress:uploading", "upload://progress:uploading",
                                      "upload://progress:finalizing", "upload://progress:completed",
                                      "upload://completed"}));
  EXPECT_EQ(upload_events().back().payload, "\"job-a\"");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pending" / "job-a"));
  auto files = backend_->get("/__control/files").json();
  ASSERT_EQ(files.size(), 1u);
  // The single stored file must hold exactly the bytes queued.
  EXPECT_EQ(backend_->file_bytes(files[0]["id"]), bytes);
  // After the job and at the end of the pass.
  EXPECT_TRUE(testing::eventually([&] { return g_exit_checks - exits_before >= 2; }));
  // "At least two" is awaited first, then exactly two is required, so a third check would fail the
  // test.
  EXPECT_EQ(g_exit_checks - exits_before, 2);
}

// Each job goes only under its own worker's session: another worker's job
// waits, untouched and uncounted, until that worker signs in again; a job of
// no known worker goes under whoever is signed in.
TEST_F(WorkerTest, JobsGoOnlyUnderTheirOwnWorkersSession) {
  UploadSession a = testing::session_for(*backend_);
  a.userId = "user-a";
  // A real login gives user b a token pair different from the defaults, so each request's
  // Authorization header shows which session sent it.
  auto login = backend_
                   ->post("/api/desktop/auth/login",
                          {{"email", "worker@example.com"}, {"password", "worker-password"}})
                   .json();
  UploadSession b{backend_->base(), login["accessToken"], login["refreshToken"], "user-b"};
  // of-a and of-b are segments (index 0); of-nobody has no segment index and no owner file.
  testing::queue_job(dir_.path(), "of-a", "aaa", 0u);
  testing::queue_job(dir_.path(), "of-b", "bbb", 0u);
  testing::queue_job(dir_.path(), "of-nobody", "ccc");
  ASSERT_TRUE(save_job_owner(dir_.path(), "of-a", "user-a"));
  ASSERT_TRUE(save_job_owner(dir_.path(), "of-b", "user-b"));
  // A job whose owner does not read waits rather than go under anyone.
  testing::queue_job(dir_.path(), "unreadable", "ddd");
  // "{" is not valid JSON, so the owner of this job cannot be read.
  testing::write_file(dir_.path() / "pending" / "unreadable" / "owner.json", "{");
  // Collects the Authorization headers of every request whose body mentions the job id; an empty
  // set means the job was never sent.
  auto sent_for = [&](const std::string& job_id) {
    std::set<std::string> tokens;
    for (auto& r : backend_->requests()) {
      if (!r["body"].is_string() || r["body"].get<std::string>().find(job_id) == std::string::npos)
        continue;
      tokens.insert(r["headers"].value("authorization", ""));
    }
    return tokens;
  };

  write_upload_session(*slot_, a);
  pass();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pending" / "of-a"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pending" / "of-nobody"));
  EXPECT_EQ(sent_for("of-a"), (std::set<std::string>{"Bearer " + a.accessToken}));
  EXPECT_EQ(sent_for("of-nobody"), (std::set<std::string>{"Bearer " + a.accessToken}));
  EXPECT_TRUE(sent_for("of-b").empty());
  auto waiting = testing::read_job(dir_.path(), "of-b");
  EXPECT_EQ(waiting.status, UploadStatus::Pending);
  // Waiting under another worker costs no attempt and no registration.
  EXPECT_EQ(waiting.attempts, 0u);
  EXPECT_FALSE(waiting.timeRegistered);
  for (auto& e : upload_events()) EXPECT_NE(e.name, "upload://failed") << e.payload;

  write_upload_session(*slot_, b);
  pass();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pending" / "of-b"));
  EXPECT_EQ(sent_for("of-b"), (std::set<std::string>{"Bearer " + b.accessToken}));
  // Even once b is signed in, the job whose owner cannot be read is neither sent nor counted.
  EXPECT_TRUE(sent_for("unreadable").empty());
  EXPECT_EQ(testing::read_job(dir_.path(), "unreadable").attempts, 0u);
}

TEST_F(WorkerTest, OnePassPerWakeAlsoDuringALongPass) {
  testing::queue_job(dir_.path(), "slow", "abc");
  // Stalling every Drive upload request by 1500 ms keeps the first pass running while the test
  // wakes the worker.
  backend_->fault({{"path", "/upload/drive/*"}, {"stallMs", 1500}});
  int exits_before = g_exit_checks;
  auto handles = start_upload_worker(app_, dir_.path(), slot_);
  wake_upload_worker(handles.wake_sender);
  // Wait until the upload is under way, then wake three times.
  ASSERT_TRUE(
      testing::eventually([&] { return !backend_->requests_to("/upload/drive/").empty(); }));
  {
    // The running flag is read under the worker's own mutex.
    std::lock_guard lock(handles.pass_running->mutex);
    EXPECT_TRUE(handles.pass_running->running);
  }
  // Wakes are never merged, so these three wakes give three more passes after the running one.
  for (int i = 0; i < 3; ++i) wake_upload_worker(handles.wake_sender);
  // One completion plus four pass ends.
  ASSERT_TRUE(testing::eventually([&] { return g_exit_checks - exits_before >= 5; }));
  // No sixth: a wake left over would start its pass at once.
  EXPECT_FALSE(testing::eventually([&] { return g_exit_checks - exits_before > 5; }, 300ms));
  EXPECT_EQ(g_exit_checks - exits_before, 5);
  // The flag drops just after the last pass's exit check.
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard lock(handles.pass_running->mutex);
    return !handles.pass_running->running;
  }));
}

TEST_F(WorkerTest, RetryScheduleUntilTheFifthFailure) {
  testing::queue_job(dir_.path(), "j", "abc");
  // times -1 keeps the fault on every request to the route, so each attempt fails with error
  // "down".
  backend_->fault({{"path", "/api/desktop/recordings"},
                   {"status", 500},
                   {"times", -1},
                   {"body", {{"error", "down"}}}});
  // Retry delays in milliseconds after attempts 1 to 4; the fifth failure schedules no retry.
  const std::uint64_t delays[] = {5'000, 30'000, 120'000, 600'000};
  for (std::uint32_t attempt = 1; attempt <= 5; ++attempt) {
    SCOPED_TRACE(attempt);
    auto before_events = fake_.second->events().size();
    // nextRetryAt is set during the pass, so it must lie between before and after plus the delay;
    // after attempt 2, for example, it lies within [before + 30000, after + 30000].
    auto before = now_ms();
    pass();
    auto after = now_ms();
    auto job = testing::read_job(dir_.path(), "j");
    EXPECT_EQ(job.status, UploadStatus::Failed);
    EXPECT_EQ(job.attempts, attempt);
    EXPECT_EQ(job.lastError, "down");
    auto events = fake_.second->events();
    std::vector<std::string> names;
    for (auto i = before_events; i < events.size(); ++i) names.push_back(events[i].name);
    EXPECT_EQ(names, (std::vector<std::string>{"upload://progress", "upload://progress",
                                               "upload://failed"}));
    EXPECT_EQ(events.back().payload, R"({"error":"down","jobId":"j"})");
    auto failed_job = events[events.size() - 2].json();
    EXPECT_EQ(failed_job["attempts"], attempt);
    if (attempt <= 4) {
      ASSERT_TRUE(job.nextRetryAt);
      auto at = std::stoull(*job.nextRetryAt);
      EXPECT_GE(at, before + delays[attempt - 1]);
      EXPECT_LE(at, after + delays[attempt - 1]);
      // Not due yet: the next pass leaves it alone.
      auto requests = backend_->requests().size();
      pass();
      EXPECT_EQ(backend_->requests().size(), requests);
      // Make it due.
      job.nextRetryAt = "0";
      ASSERT_TRUE(save_job(dir_.path(), job));
    } else {
      EXPECT_FALSE(job.nextRetryAt);
      // The failed job's payload either lacks nextRetryAt or holds null there.
      EXPECT_FALSE(failed_job.contains("nextRetryAt") && !failed_job["nextRetryAt"].is_null());
    }
  }
  auto requests = backend_->requests().size();
  auto events = fake_.second->events().size();
  // After the fifth failure a pass sends nothing and emits nothing, and the job no longer counts
  // as pending.
  pass();
  EXPECT_EQ(backend_->requests().size(), requests);
  EXPECT_EQ(fake_.second->events().size(), events);
  EXPECT_EQ(count_pending_jobs(dir_.path()), 0u);
}

TEST_F(WorkerTest, ExpiredUploadUrlIsNotCountedAndANewSessionFollows) {
  auto bytes = testing::random_bytes(7'000'000);
  testing::queue_job(dir_.path(), "j", bytes);
  for (int status : {403, 404, 410}) {
    SCOPED_TRACE(status);
    // Without "times" the fault hits one request, so each loop pass meets exactly one expired-URL
    // status.
    backend_->fault({{"path", "/upload/drive/*"}, {"status", status}});
    auto before = fake_.second->events().size();
    pass();
    auto events = fake_.second->events();
    ASSERT_GT(events.size(), before);
    EXPECT_EQ(events.back().name, "upload://progress");
    auto job = events.back().json();
    // The dead URL and its creation time are cleared, so the next pass asks for a new upload
    // session.
    EXPECT_TRUE(job["uploadUrl"].is_null());
    EXPECT_TRUE(job["uploadUrlCreatedAt"].is_null());
    EXPECT_EQ(job["attempts"], 0);
    for (auto i = before; i < events.size(); ++i) EXPECT_NE(events[i].name, "upload://failed");
    auto saved = testing::read_job(dir_.path(), "j");
    EXPECT_FALSE(saved.uploadUrl);
    EXPECT_EQ(saved.attempts, 0u);
  }
  pass();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pending" / "j"));
  // Four session requests: one for each of the three faulted passes and one for the pass that
  // completes.
  EXPECT_EQ(backend_->requests_to("/api/desktop/recordings/rec-0001/upload-session").size(), 4u);
  auto files = backend_->get("/__control/files").json();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(backend_->file_bytes(files[0]["id"]), bytes);
}

TEST_F(WorkerTest, MissingSessionGivesOneErrorPerPassAndTriesNothing) {
  testing::queue_job(dir_.path(), "a", "abc");
  // Job b is a segment (index 1), so it would also need registering if a session existed.
  testing::queue_job(dir_.path(), "b", "def", 1u);
  drop_upload_session(*slot_);
  pass();
  pass();
  auto events = upload_events();
  // Two passes give exactly two events: one sign-in error per pass, none per job.
  ASSERT_EQ(events.size(), 2u);
  for (auto& e : events) {
    EXPECT_EQ(e.name, "upload://error");
    EXPECT_EQ(e.payload, "\"Sign in to upload recordings.\"");
  }
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_EQ(testing::read_job(dir_.path(), "a").attempts, 0u);
  EXPECT_FALSE(testing::read_job(dir_.path(), "b").timeRegistered);
}

TEST_F(WorkerTest, RegistrationPassTakesSegmentsWhateverTheirStatus) {
  // A Ready segment that already names its session recording.
  auto ready = testing::queue_job(dir_.path(), "ready", "abc", 0u);
  ready.status = UploadStatus::Ready;
  ready.recordingId = "rec-session";
  ASSERT_TRUE(save_job(dir_.path(), ready));
  // A segment given up after five failed attempts.
  auto spent = testing::queue_job(dir_.path(), "spent", "abc", 4u);
  spent.status = UploadStatus::Failed;
  spent.attempts = 5;
  ASSERT_TRUE(save_job(dir_.path(), spent));
  backend_->post("/__control/recordings", json::object());  // rec-0001
  pass();
  auto regs = backend_->requests_to("/api/desktop/recordings/register-segment");
  // Both segments are registered regardless of status, and neither is uploaded.
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_TRUE(backend_->requests_to("/upload/drive/").empty());
  for (auto& r : regs) {
    auto body = json::parse(std::string(r["body"]));
    // sessionRecordingId is sent only for the job whose recordingId is set.
    if (body["desktopJobId"] == "ready")
      EXPECT_EQ(body["sessionRecordingId"], "rec-session");
    else
      EXPECT_FALSE(body.contains("sessionRecordingId"));
  }
  EXPECT_TRUE(testing::read_job(dir_.path(), "ready").timeRegistered);
  EXPECT_EQ(testing::read_job(dir_.path(), "ready").status, UploadStatus::Ready);
  // Registration alone emits no upload events.
  EXPECT_TRUE(upload_events().empty());
}

// A registration whose answer was lost is this attempt's failure: the same
// pass does not send it again, nor does a pass before the retry delay. The
// repeat, when due, completes the job.
TEST_F(WorkerTest, ARegistrationWhoseAnswerWasLostWaitsForTheNextAttempt) {
  const std::vector<std::pair<const char*, json>> cases = {
      {"answer dropped", {{"dropResponse", true}}},
      {"answer not JSON", {{"status", 200}, {"body", "<html>"}}},
  };
  const std::string route = "/api/desktop/recordings/register-segment";
  for (const auto& [name, action] : cases) {
    SCOPED_TRACE(name);
    backend_->reset();
    write_upload_session(*slot_, testing::session_for(*backend_));
    std::filesystem::remove_all(dir_.path() / "pending");
    testing::queue_job(dir_.path(), "j", "abc", 1u);
    // The case's fault action plus the route it applies to.
    json fault = action;
    fault["path"] = route;
    backend_->fault(fault);
    pass();
    // A lost answer must not be retried within the same pass.
    EXPECT_EQ(backend_->requests_to(route).size(), 1u) << "sent twice in one pass";
    ASSERT_TRUE(std::filesystem::exists(dir_.path() / "pending" / "j")) << "uploaded at once";
    auto job = testing::read_job(dir_.path(), "j");
    EXPECT_FALSE(job.timeRegistered);
    EXPECT_EQ(job.status, UploadStatus::Failed);
    EXPECT_EQ(job.attempts, 1u);
    ASSERT_TRUE(job.lastError);
    ASSERT_TRUE(job.nextRetryAt);
    ASSERT_FALSE(upload_events().empty());
    EXPECT_EQ(upload_events().back().payload,
              json({{"error", *job.lastError}, {"jobId", "j"}}).dump());
    pass();
    EXPECT_EQ(backend_->requests_to(route).size(), 1u) << "repeated before the retry delay";
    job = testing::read_job(dir_.path(), "j");
    // Makes the retry due, so the next pass repeats the registration and then uploads the job.
    job.nextRetryAt = "0";
    ASSERT_TRUE(save_job(dir_.path(), job));
    pass();
    EXPECT_EQ(backend_->requests_to(route).size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pending" / "j"));
  }
}

// A job the upload pass does not take (one waiting for its manual start, one
// given up) keeps the retry time of its failed registration in its file too:
// the next pass sends nothing, the one after the delay sends it again.
TEST_F(WorkerTest, AFailedRegistrationOfAJobNotUploadedWaitsItsRetryTime) {
  const std::string route = "/api/desktop/recordings/register-segment";
  for (const bool given_up : {false, true}) {
    SCOPED_TRACE(given_up ? "given up" : "ready");
    backend_->reset();
    write_upload_session(*slot_, testing::session_for(*backend_));
    std::filesystem::remove_all(dir_.path() / "pending");
    auto job = testing::queue_job(dir_.path(), "j", "abc", 1u);
    job.status = given_up ? UploadStatus::Failed : UploadStatus::Ready;
    // A given-up job already has MAX_UPLOAD_ATTEMPTS attempts; a Ready job has none.
    job.attempts = given_up ? MAX_UPLOAD_ATTEMPTS : 0;
    ASSERT_TRUE(save_job(dir_.path(), job));
    backend_->fault({{"path", route}, {"status", 500}, {"body", "down"}, {"times", -1}});
    pass();
    ASSERT_EQ(backend_->requests_to(route).size(), 1u);
    job = testing::read_job(dir_.path(), "j");
    EXPECT_EQ(job.status, given_up ? UploadStatus::Failed : UploadStatus::Ready);
    // The failed registration raises attempts by one in both cases, but the status stays as it
    // was.
    EXPECT_EQ(job.attempts, (given_up ? MAX_UPLOAD_ATTEMPTS : 0) + 1);
    EXPECT_EQ(job.lastError, "down");
    ASSERT_TRUE(job.nextRetryAt);
    EXPECT_GT(std::stoull(*job.nextRetryAt), now_ms());
    pass();
    EXPECT_EQ(backend_->requests_to(route).size(), 1u) << "sent again before its retry time";
    job.nextRetryAt = "0";
    ASSERT_TRUE(save_job(dir_.path(), job));
    pass();
    EXPECT_EQ(backend_->requests_to(route).size(), 2u);
    // Neither kind of job is uploaded by these passes; only its registration is repeated.
    EXPECT_TRUE(backend_->requests_to("/upload/drive/").empty());
  }
}

TEST_F(WorkerTest, NextRetryAtDecidesWhatIsDue) {
  struct Case {
    std::string next_retry_at;
    bool due;
  };
  auto future = std::to_string(now_ms() + 600'000);
  // Values that cannot be read, are negative or are empty count as due; a leading "+" is accepted.
  // Thirty nines still lies in the future, while forty nines counts as due.
  std::vector<Case> cases = {{"+5", true},
                             {"abc", true},
                             {"", true},
                             {"-5", true},
                             {future, false},
                             {"+" + future, false},
                             {std::string(30, '9'), false},
                             {std::string(40, '9'), true}};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.next_retry_at);
    backend_->reset();
    auto job = testing::queue_job(dir_.path(), "j", "abc");
    job.status = UploadStatus::Failed;
    job.attempts = 2;
    job.nextRetryAt = tc.next_retry_at;
    ASSERT_TRUE(save_job(dir_.path(), job));
    pass();
    // Due exactly when the pass sent any request to the back end.
    EXPECT_EQ(!backend_->requests().empty(), tc.due);
  }
}

TEST_F(WorkerTest, FailureOfAJobWhoseFileWentAwayGivesOnlyFailed) {
  testing::queue_job(dir_.path(), "gone", "abc");
  // A 400 ms stall on creating the recording gives the remover thread time to delete the job
  // folder before the 500 answer arrives.
  backend_->fault(
      {{"path", "/api/desktop/recordings"}, {"stallMs", 400}, {"status", 500}, {"body", "late"}});
  std::thread remover([&] {
    // Polls every 5 ms until the create request is logged, so the folder is removed while that
    // request stalls.
    testing::eventually([&] { return !backend_->requests().empty(); }, 60s, 5ms);
    std::filesystem::remove_all(dir_.path() / "pending" / "gone");
  });
  pass();
  remover.join();
  auto names = event_names();
  // The folder is gone, so after the failure no progress event with the job follows: only
  // creating, then failed.
  EXPECT_EQ(names, (std::vector<std::string>{"upload://progress:creating", "upload://failed"}));
  // The error is the raw answer body "late", and the job id still comes from the job itself.
  EXPECT_EQ(upload_events().back().payload, R"({"error":"late","jobId":"gone"})");
}

// One pass over one 7 MB job with a fault: what the job file and the page see.
TEST_F(WorkerTest, FaultTableThroughOnePass) {
  struct Case {
    const char* name;
    std::vector<json> faults;
    bool expire_tokens = false;
    bool revoke_refresh = false;
    std::string error;  // empty: completed; a prefix of lastError otherwise
    std::uint32_t attempts = 0;
  };
  // Every Drive upload request loses its connection after 1000 bytes, so no chunk gets through.
  const json drop_chunk = {{"path", "/upload/drive/*"}, {"dropAfterBytes", 1000}, {"times", -1}};
  std::vector<Case> cases = {
      {"network error on a chunk", {drop_chunk}, false, false, "Drive upload network error: ", 1},
      {"back end 503 with a page",
       {{{"path", "/api/desktop/recordings"}, {"status", 503}, {"body", "<h1>busy</h1>"}}},
       false,
       false,
       "<h1>busy</h1>",
       1},
      {"back end 422 with an error text",
       {{{"path", "/api/desktop/recordings/rec-0001/upload-session"},
         {"status", 422},
         {"body", {{"error", "Drive not connected"}}}}},
       false,
       false,
       "Drive not connected",
       1},
      {"Drive 500 on the second chunk",
       {{{"path", "/upload/drive/*"}, {"skip", 1}, {"status", 500}, {"body", "oops"}}},
       false,
       false,
       "Drive upload failed (500 Internal Server Error): oops",
       1},
      {"stage 404",
       {{{"path", "/api/desktop/recordings/rec-0001/stage"}, {"status", 404}}},
       false,
       false,
       "Request failed",
       1},
      {"finalize fails",
       {{{"path", "/api/desktop/recordings/rec-0001/finalize"},
         {"status", 500},
         {"body", {{"error", "finalize broke"}}}}},
       false,
       false,
       "finalize broke",
       1},
      {"401 with a good refresh", {}, true, false, "", 0},
      {"401 with a failed refresh", {}, true, true, "Session expired. Sign in again.", 1},
      {"short Range from Drive",
       {{{"path", "/upload/drive/*"}, {"holdShortBy", 4096}}},
       false,
       false,
       "",
       0},
      {"308 without Range",
       {{{"path", "/upload/drive/*"}, {"skip", 1}, {"holdBytes", 0}}},
       false,
       false,
       "",
       0},
      {"410 on a chunk is not counted",
       {{{"path", "/upload/drive/*"}, {"skip", 1}, {"status", 410}}},
       false,
       false,
       "",
       0},
  };
  auto bytes = testing::random_bytes(7'000'000, 3);
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from a clean back end, a fresh session and a queue holding only job j.
    backend_->reset();
    write_upload_session(*slot_, testing::session_for(*backend_));
    std::filesystem::remove_all(dir_.path() / "pending");
    testing::queue_job(dir_.path(), "j", bytes);
    for (auto& f : tc.faults) backend_->fault(f);
    // Expired tokens make the first call answer 401; the pass then has to refresh, and
    // revoke_refresh makes that refresh fail too.
    if (tc.expire_tokens) backend_->post("/__control/tokens/expire", json::object());
    if (tc.revoke_refresh) backend_->post("/__control/tokens/revoke-refresh", json::object());
    auto before = fake_.second->events().size();
    pass();
    auto events = fake_.second->events();
    std::vector<std::string> names;
    for (auto i = before; i < events.size(); ++i)
      if (events[i].name.rfind("upload://", 0) == 0) names.push_back(events[i].name);
    std::string name = tc.name;
    // A 410 on a chunk clears the URL without counting an attempt or emitting failed; the second
    // pass then uploads from a new session and must complete.
    if (name == "410 on a chunk is not counted") {
      auto job = testing::read_job(dir_.path(), "j");
      EXPECT_EQ(job.attempts, 0u);
      EXPECT_FALSE(job.uploadUrl);
      EXPECT_EQ(std::count(names.begin(), names.end(), "upload://failed"), 0);
      pass();  // a fresh session, from the start
    }
    // An empty expected error means the job completed and Drive holds the exact bytes.
    if (tc.error.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir_.path() / "pending" / "j"));
      auto files = backend_->get("/__control/files").json();
      ASSERT_EQ(files.size(), 1u);
      EXPECT_EQ(backend_->file_bytes(files[0]["id"]), bytes);
      continue;
    }
    auto job = testing::read_job(dir_.path(), "j");
    EXPECT_EQ(job.status, UploadStatus::Failed);
    EXPECT_EQ(job.attempts, tc.attempts);
    ASSERT_TRUE(job.lastError);
    // Only the start of lastError is compared, because some errors add details after the expected
    // text.
    EXPECT_EQ(job.lastError->substr(0, tc.error.size()), tc.error);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "upload://progress");
    EXPECT_EQ(names.back(), "upload://failed");
    // The failed event's error text equals the stored lastError.
    EXPECT_EQ(events.back().json()["error"], *job.lastError);
  }
}

// Two lowercase hex digits per byte, high nibble first: 0xE9 gives 14 -> 'e', then 9 -> '9', so
// "e9".
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An answer that is not UTF-8 wherever one arrives: its text reaches
// lastError and "upload://failed" decoded, so the job stays readable.
TEST_F(WorkerTest, AnswersThatAreNotUtf8KeepTheJobInTheQueue) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;  // Latin-1: "\xe9" is no UTF-8
    std::optional<std::uint32_t> segment;
    bool expire_tokens = false;
  };
  const std::vector<Case> cases = {
      {"create", "/api/desktop/recordings", "{\"recording\":{\"id\":\"caf\xe9\"}}", std::nullopt},
      {"register", "/api/desktop/recordings/register-segment",
       "{\"recording\":{\"id\":\"caf\xe9\"}}", 1u},
      {"upload session", "/api/desktop/recordings/rec-0001/upload-session",
       "{\"uploadUrl\":\"caf\xe9\"}", std::nullopt},
      {"refresh", "/api/desktop/auth/refresh", "{\"accessToken\":\"caf\xe9\"}", std::nullopt, true},
      {"Drive's final answer", "/upload/drive/*", "{\"id\":\"caf\xe9\"}", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend_->reset();
    write_upload_session(*slot_, testing::session_for(*backend_));
    std::filesystem::remove_all(dir_.path() / "pending");
    testing::queue_job(dir_.path(), "j", "abc", tc.segment);
    // The body is sent as hex, so its bytes reach the client unchanged.
    backend_->fault({{"path", tc.path}, {"status", 200}, {"bodyHex", hex(tc.body)}, {"times", -1}});
    if (tc.expire_tokens) backend_->post("/__control/tokens/expire", json::object());
    auto before = fake_.second->events().size();
    pass();

    auto events = fake_.second->events();
    ASSERT_GT(events.size(), before);
    EXPECT_EQ(events.back().name, "upload://failed");
    // The job must still list, count and load after the failure, so invalid bytes never made it
    // into the job file.
    auto listed = list_jobs(dir_.path());
    ASSERT_TRUE(listed.ok());
    EXPECT_EQ(listed->size(), 1u) << "the job left the queue";
    EXPECT_EQ(count_pending_jobs(dir_.path()), 1u);
    auto loaded = load_job(dir_.path(), "j");
    if (!loaded) {
      ADD_FAILURE() << loaded.error();
      continue;
    }
    const UploadJob& job = *loaded;
    EXPECT_EQ(job.status, UploadStatus::Failed);
    ASSERT_TRUE(job.lastError);
    EXPECT_TRUE(text::is_valid_utf8(*job.lastError)) << *job.lastError;
    EXPECT_EQ(job.lastError->rfind("error decoding response body: ", 0), 0u) << *job.lastError;
    // The invalid byte appears as U+FFFD (EF BF BD in UTF-8) after "caf".
    EXPECT_NE(job.lastError->find("caf\xEF\xBF\xBD"), std::string::npos) << *job.lastError;
    if (events.back().name == "upload://failed") {
      EXPECT_EQ(events.back().json()["error"], *job.lastError);
    }
  }
}

TEST_F(WorkerTest, EmptyQueuePassStillRefreshesAndChecksExit) {
  // Even a pass that finds no jobs refreshes the tooltip once and checks once for exit, and emits
  // no upload events.
  int tips = g_tooltip_refreshes, exits = g_exit_checks;
  pass();
  EXPECT_EQ(g_tooltip_refreshes - tips, 1);
  EXPECT_EQ(g_exit_checks - exits, 1);
  EXPECT_TRUE(upload_events().empty());
}

}  // namespace
}  // namespace quorvel::upload
