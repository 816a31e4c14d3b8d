/*
 * Tests the upload pipeline end to end against a development back end that serves both the desktop
 * API and Drive's upload paths. The back end is shared across the suite and reset before each
 * test; faults posted to it shape single answers, stall or hold requests, or change what Drive
 * reports. `run` drives `process_upload_job` for one queued job and collects each progress report,
 * so tests can check the order of statuses and percentages. Tests then read the back end's request
 * log and control endpoints, or the saved job file, to see what was sent and stored. The later
 * tests run `register_queued_segment` and the worker concurrently to check that one job is
 * registered once.
 */
#include "upload/pipeline.hpp"

#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "upload/api_client.hpp"
#include "upload/http_client.hpp"
#include "upload/pending_store.hpp"
#include "upload/segment_registration.hpp"
#include "upload_test_support.hpp"

namespace quorvel::upload {
namespace {

using nlohmann::json;
using testing::DevBackend;

// The fixture keeps one app handle and one session slot per test, so tokens rotated during a run
// stay in `slot_` for later calls in the same test.
class PipelineTest : public ::testing::Test {
 protected:
  // Created once for the suite rather than per test; `SetUp` resets it instead.
  static void SetUpTestSuite() { backend_ = new DevBackend(); }
  static void TearDownTestSuite() { delete backend_; }
  // The reset also restarts record numbering, which is why every test can expect its first
  // recording to be `rec-0001`.
  void SetUp() override { backend_->reset(); }

  Status run(const std::string& id) {
    // Each report is copied into `reports_` in the order the pipeline emits it; `report_statuses`
    // and the percent checks index into that order.
    auto progress = [this](const UploadJob& job) { reports_.push_back(job); };
    return process_upload_job(testing::session_for(*backend_), dir_.path(), id, progress, app_,
                              slot_);
  }
  std::vector<std::string> report_statuses() const {
    std::vector<std::string> out;
    for (auto& j : reports_) out.push_back(upload_status_text(j.status));
    return out;
  }
  std::vector<std::string> api_calls() const {
    std::vector<std::string> out;
    for (auto& r : backend_->requests()) {
      std::string p = r["path"];
      // The `rfind(..., 0) == 0` form is a prefix test. Drive session URLs differ for every
      // session, so all of them collapse to one label and the expected call lists stay fixed.
      if (p.rfind("/upload/drive/", 0) == 0) p = "PUT drive";
      out.push_back(p);
    }
    return out;
  }
  // The bytes of the one file Drive holds.
  std::string only_drive_file() const {
    auto files = backend_->get("/__control/files").json();
    // A count other than one records a failure and returns an empty string, so the caller's byte
    // comparison also fails instead of indexing an empty array.
    if (files.size() != 1) {
      ADD_FAILURE() << "Drive holds " << files.size() << " files";
      return {};
    }
    return backend_->file_bytes(files[0]["id"]);
  }
  bool folder_exists(const std::string& id) const {
    // The pipeline removes a job's folder once the job is completed, so this tells finished jobs
    // from kept ones.
    return std::filesystem::exists(dir_.path() / "pending" / id);
  }

  static DevBackend* backend_;
  testing::TempDir dir_;
  // `first` is the app handle given to the pipeline; `second` records the events emitted to the
  // page, which the refresh tests count.
  std::pair<shell::AppHandle, std::shared_ptr<testing::FakeBackend>> fake_ =
      testing::make_fake_app();
  shell::AppHandle app_ = fake_.first;
  std::shared_ptr<UploadSessionSlot> slot_ = std::make_shared<UploadSessionSlot>();
  std::vector<UploadJob> reports_;
};
DevBackend* PipelineTest::backend_ = nullptr;

// A job's stored times: past 64 bits the farthest instant, past 128 bits none.
TEST(StoredMillis, ReadsDigitsAndBoundsTheirSize) {
  // Values whose digits fit in 128 bits but overflow 64 bits clamp to this maximum instead of
  // being rejected.
  constexpr UnixMillis kFarthest = std::numeric_limits<UnixMillis>::max();
  // Leading zeros and a single leading `+` are accepted. For example,
  // `0340282366920938463463374607431768211455` still clamps to `kFarthest`, but one more than the
  // 128-bit maximum gives `nullopt`. A sign of `-`, a trailing space or an exponent also gives
  // `nullopt`.
  const struct {
    const char* text;
    std::optional<UnixMillis> ms;
  } cases[] = {
      {"0", 0},
      {"+1714640400123", 1714640400123},
      {"0001", 1},
      {"18446744073709551615", kFarthest},
      {"18446744073709551616", kFarthest},
      {"340282366920938463463374607431768211455", kFarthest},
      {"0340282366920938463463374607431768211455", kFarthest},
      {"340282366920938463463374607431768211456", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"12 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned_millis(c.text), c.ms) << c.text;
}

TEST_F(PipelineTest, WholeRecordingGoesAllTheWayAndDriveHoldsTheFile) {
  // At 5,242,880 bytes per chunk, 11,000,000 bytes take three PUTs: two full chunks and a last
  // chunk of 514,240 bytes. That gives one `uploading` report per chunk.
  auto bytes = testing::random_bytes(11'000'000);
  testing::queue_job(dir_.path(), "job-a", bytes);
  auto done = run("job-a");
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_FALSE(folder_exists("job-a"));
  EXPECT_EQ(report_statuses(), (std::vector<std::string>{"creating", "uploading", "uploading",
                                                         "uploading", "finalizing", "completed"}));
  // The last `uploading` report is at 100% with every byte sent but no Drive file id yet.
  // Finalizing then reports 99, and only completion returns to 100.
  EXPECT_EQ(reports_[3].percent, 100);
  EXPECT_EQ(reports_[3].bytesUploaded, bytes.size());
  EXPECT_FALSE(reports_[3].driveFileId);
  EXPECT_EQ(reports_[4].percent, 99);
  EXPECT_EQ(reports_[5].percent, 100);
  // A whole recording is created, staged, verified, given a Drive session, uploaded in three PUTs
  // and finalized, in that order.
  EXPECT_EQ(api_calls(),
            (std::vector<std::string>{
                "/api/desktop/recordings", "/api/desktop/recordings/rec-0001/stage",
                "/api/desktop/recordings/rec-0001/verify-upload",
                "/api/desktop/recordings/rec-0001/upload-session", "PUT drive", "PUT drive",
                "PUT drive", "/api/desktop/recordings/rec-0001/finalize"}));
  // The control endpoint shows what finalize stored, which ties the reported size and file id to
  // the bytes Drive actually holds.
  auto recording = backend_->get("/__control/recordings/rec-0001").json();
  std::string file_id = recording["finalized"]["driveFileId"];
  EXPECT_EQ(recording["finalized"]["fileSizeBytes"], bytes.size());
  EXPECT_EQ(backend_->file_bytes(file_id), bytes);
}

TEST_F(PipelineTest, SegmentJobsRegisterWithTheSessionRecordingOnlyForSegmentZero) {
  // A session recording must exist on the back end before segment jobs can point at it as their
  // session.
  auto session = backend_->post("/__control/recordings", {{"status", "session-open"}}).json();
  std::string session_id = session["id"];
  auto first = testing::queue_job(dir_.path(), "seg-0", "first", 0u);
  first.recordingId = session_id;
  // `queue_job` has already written the file, so the added `recordingId` needs a second save to
  // reach the pipeline.
  ASSERT_TRUE(save_job(dir_.path(), first));
  auto third = testing::queue_job(dir_.path(), "seg-3", "third", 3u);
  third.recordingId = session_id;
  ASSERT_TRUE(save_job(dir_.path(), third));
  ASSERT_TRUE(run("seg-0").ok());
  ASSERT_TRUE(run("seg-3").ok());
  auto regs = backend_->requests_to("/api/desktop/recordings/register-segment");
  ASSERT_EQ(regs.size(), 2u);
  // Only segment zero's registration body names the session recording; segment three's body omits
  // the key entirely.
  EXPECT_EQ(json::parse(std::string(regs[0]["body"]))["sessionRecordingId"], session_id);
  EXPECT_FALSE(json::parse(std::string(regs[1]["body"])).contains("sessionRecordingId"));
  EXPECT_EQ(report_statuses().front(), "uploading");  // no "creating" for segments
}

TEST_F(PipelineTest, CompletedJobSucceedsWithoutWork) {
  auto job = testing::queue_job(dir_.path(), "done", "x");
  job.status = UploadStatus::Completed;
  ASSERT_TRUE(save_job(dir_.path(), job));
  EXPECT_TRUE(run("done").ok());
  // A completed job is answered without any request, and its folder is not removed by this path.
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_TRUE(folder_exists("done"));
  EXPECT_FALSE(run("missing").ok());
}

TEST_F(PipelineTest, FailedCreateLeavesCreatingWithoutRecording) {
  testing::queue_job(dir_.path(), "j", "abc");
  // The failing create answer carries its message in the body's `error` field, which becomes the
  // run's error text.
  backend_->fault(
      {{"path", "/api/desktop/recordings"}, {"status", 500}, {"body", {{"error", "db down"}}}});
  auto done = run("j");
  EXPECT_EQ(done.error(), "db down");
  auto saved = testing::read_job(dir_.path(), "j");
  // The job stays in `Creating` with no recording id, because the recording was never made.
  EXPECT_EQ(saved.status, UploadStatus::Creating);
  EXPECT_FALSE(saved.recordingId);
}

TEST_F(PipelineTest, ZeroDurationIsNotStaged) {
  // A duration of zero is passed as the last argument; such a job skips the stage call.
  testing::queue_job(dir_.path(), "j", "abc", std::nullopt, 0);
  ASSERT_TRUE(run("j").ok());
  EXPECT_TRUE(backend_->requests_to("/api/desktop/recordings/rec-0001/stage").empty());
}

TEST_F(PipelineTest, VerifyAnswersChooseTheRoad) {
  struct Case {
    const char* name;
    json verify_fault;  // on the verify path
    bool has_file_id;   // the job already holds a drive file id
    std::string error;  // empty: success
    std::vector<std::string> statuses;
    // Number of Drive PUTs expected; zero when the verify answer rules out an upload.
    int puts;
  };
  // A verify answer that fails or is not JSON falls back to a full upload. `needsUpload` false
  // skips Drive; `needsFinalize` then decides between finalizing and finishing at once. Finalizing
  // needs a Drive file id from the answer or from the job; with neither, the run stops after
  // `creating`.
  std::vector<Case> cases = {
      {"verify 500: upload anyway",
       {{"status", 500}},
       false,
       "",
       {"creating", "uploading", "uploading", "uploading", "finalizing", "completed"},
       1},
      {"verify not json: upload anyway",
       {{"status", 200}, {"body", "x"}},
       false,
       "",
       {"creating", "uploading", "uploading", "uploading", "finalizing", "completed"},
       1},
      {"nothing needed: completed by verify alone",
       {{"status", 200}, {"body", {{"needsUpload", false}, {"needsFinalize", false}}}},
       false,
       "",
       {"creating", "completed"},
       0},
      {"finalize only with the answer's id",
       {{"status", 200},
        {"body", {{"needsUpload", false}, {"needsFinalize", true}, {"driveFileId", "f-v"}}}},
       false,
       "",
       {"creating", "finalizing", "completed"},
       0},
      {"finalize only with the job's id",
       {{"status", 200}, {"body", {{"needsUpload", false}, {"needsFinalize", true}}}},
       true,
       "",
       {"creating", "finalizing", "completed"},
       0},
      {"no id for a finalize-only answer",
       {{"status", 200}, {"body", {{"needsUpload", false}, {"needsFinalize", true}}}},
       false,
       "Drive file id missing for finalize",
       {"creating"},
       0},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Resetting per case restarts numbering, so every case's verify path is
    // `rec-0001/verify-upload`.
    backend_->reset();
    reports_.clear();
    auto job = testing::queue_job(dir_.path(), "j", "abc");
    // Set so the verify-only completion can be checked to keep an earlier error in its final
    // report.
    job.lastError = "earlier failure";
    if (tc.has_file_id) job.driveFileId = "f-job";
    ASSERT_TRUE(save_job(dir_.path(), job));
    json f = tc.verify_fault;
    // Each case gives only the answer's status and body; the verify path is added here.
    f["path"] = "/api/desktop/recordings/rec-0001/verify-upload";
    backend_->fault(f);
    auto done = run("j");
    if (tc.error.empty()) {
      ASSERT_TRUE(done.ok()) << done.error();
      EXPECT_FALSE(folder_exists("j"));
    } else {
      EXPECT_EQ(done.error(), tc.error);
    }
    EXPECT_EQ(report_statuses(), tc.statuses);
    EXPECT_EQ(backend_->requests_to("/upload/drive/").size(), static_cast<std::size_t>(tc.puts));
    if (std::string(tc.name) == "nothing needed: completed by verify alone") {
      EXPECT_EQ(reports_.back().lastError, "earlier failure");
      EXPECT_EQ(reports_.back().percent, 100);
    }
    if (std::string(tc.name).rfind("finalize only with", 0) == 0) {
      auto fin = backend_->requests_to("/api/desktop/recordings/rec-0001/finalize");
      ASSERT_EQ(fin.size(), 1u);
      EXPECT_EQ(json::parse(std::string(fin[0]["body"]))["driveFileId"],
                tc.has_file_id ? "f-job" : "f-v");
      // Skipping the upload leaves percent at 0 in the `finalizing` report, unlike the 99 reported
      // after a full upload.
      EXPECT_EQ(reports_[1].percent, 0);  // left unchanged on this road
    }
    // A successful case normally has no folder left already; removing it here keeps the next
    // case's `queue_job` starting from an empty folder.
    if (done.ok()) std::filesystem::remove_all(dir_.path() / "pending" / "j");
  }
}

TEST_F(PipelineTest, VerifyUnauthorizedRefreshesAndVerifiesAgain) {
  auto job = testing::queue_job(dir_.path(), "j", "abc");
  // With a recording id already set, no create call is made, so verify follows the first call
  // rather than the create.
  job.recordingId = backend_->post("/__control/recordings", json::object()).json()["id"];
  ASSERT_TRUE(save_job(dir_.path(), job));
  // The verify path answers 401 once: the client refreshes its tokens and repeats verify, and the
  // repeat succeeds.
  backend_->fault({{"path", "/api/desktop/recordings/" + *job.recordingId + "/verify-upload"},
                   {"status", 401}});
  ASSERT_TRUE(run("j").ok());
  auto calls = api_calls();
  auto verify = "/api/desktop/recordings/" + *job.recordingId + "/verify-upload";
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.begin() + 4),
            (std::vector<std::string>{verify, "/api/desktop/auth/refresh", verify}));
  // The refresh emits its rotated tokens to the page exactly once.
  EXPECT_EQ(fake_.second->events_named("session://tokens-refreshed").size(), 1u);
}

TEST_F(PipelineTest, UnauthorizedWithFailedRefreshEndsWithItsText) {
  testing::queue_job(dir_.path(), "j", "abc");
  // With the access token expired and the refresh token revoked, the 401 cannot be recovered, and
  // the refresh failure's text ends the run.
  backend_->post("/__control/tokens/expire", json::object());
  backend_->post("/__control/tokens/revoke-refresh", json::object());
  EXPECT_EQ(run("j").error(), "Session expired. Sign in again.");
}

TEST_F(PipelineTest, UploadUrlAge) {
  auto now = std::stoull(now_millis_text());
  struct Case {
    const char* name;
    std::optional<std::string> created_at;
    bool keeps;
  };
  // A stored URL is kept when it has no creation time, is under an hour old, lies in the future or
  // carries a leading `+`. One millisecond past the hour (`now - 3,600,001`), or an unreadable
  // time, makes the pipeline ask for a new session.
  std::vector<Case> cases = {
      {"no creation time", std::nullopt, true},
      {"just under an hour", std::to_string(now - 3'600'000 + 60'000), true},
      {"over an hour", std::to_string(now - 3'600'001), false},
      {"not a number", std::string("yesterday"), false},
      {"in the future", std::to_string(now + 86'400'000), true},
      {"with a plus", "+" + std::to_string(now), true},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend_->reset();
    auto rec = backend_->post("/__control/recordings", json::object()).json();
    // A live session URL on the back end, so a kept URL can really be resumed.
    std::string kept_url = backend_->new_drive_session();
    auto job = testing::queue_job(dir_.path(), "j", "abc");
    job.recordingId = rec["id"];
    job.uploadUrl = kept_url;
    job.uploadUrlCreatedAt = tc.created_at;
    ASSERT_TRUE(save_job(dir_.path(), job));
    ASSERT_TRUE(run("j").ok());
    auto sessions = backend_->requests_to("/api/desktop/recordings/" + std::string(rec["id"]) +
                                          "/upload-session");
    EXPECT_EQ(sessions.size(), tc.keeps ? 0u : 1u);
    // A kept session is asked where it stands first.
    auto puts = backend_->requests_to("/upload/drive/");
    ASSERT_EQ(puts.size(), tc.keeps ? 2u : 1u);
    EXPECT_EQ(puts[0]["headers"]["content-range"] == "bytes */3", tc.keeps);
    EXPECT_EQ(puts.back()["path"] == kept_url.substr(backend_->base().size()), tc.keeps);
  }
}

// The job file keeps the offset Drive confirmed, and a rerun asks the stored
// session where it stands before it sends a chunk: a strict Drive, which
// takes chunks at its own offset only, sees none anywhere else.
TEST_F(PipelineTest, DriveFailureAfterAcceptedChunksKeepsDrivesOffset) {
  auto bytes = testing::random_bytes(11'000'000);
  testing::queue_job(dir_.path(), "j", bytes);
  // In strict mode Drive accepts a chunk only at the offset it holds.
  backend_->post("/__control/config", {{"strictDrive", true}});
  // The first two PUTs pass and the third gets 502. After two chunks, 10,485,760 of 11,000,000
  // bytes (about 95.3%) are confirmed, which the job saves as 95.
  backend_->fault(
      {{"path", "/upload/drive/*"}, {"skip", 2}, {"status", 502}, {"body", "bad gateway"}});
  auto done = run("j");
  EXPECT_EQ(done.error(), "Drive upload failed (502 Bad Gateway): bad gateway");
  auto saved = testing::read_job(dir_.path(), "j");
  EXPECT_EQ(saved.bytesUploaded, 10'485'760u);
  EXPECT_EQ(saved.percent, 95);
  EXPECT_TRUE(saved.uploadUrl);
  EXPECT_EQ(saved.status, UploadStatus::Uploading);
  // Drive lost the second chunk meanwhile: the rerun keeps the session and
  // goes on from what Drive holds, not from the job file.
  backend_->fault({{"path", "/upload/drive/*"}, {"holdBytes", 5'242'880}});
  ASSERT_EQ(backend_->requests_to("/upload/drive/").size(), 3u);
  // A manual status query confirms the stored session is still alive; 308 is the resumable-upload
  // answer for an incomplete upload.
  HttpRequest status{"PUT", *saved.uploadUrl, {"Content-Range: bytes */11000000"}, ""};
  auto c = open_api_client(testing::session_for(*backend_), std::nullopt, nullptr);
  ASSERT_EQ(c->http->send(status)->status, 308);
  // Clearing the log leaves only the rerun's requests for the range check below.
  backend_->del("/__control/requests");
  ASSERT_TRUE(run("j").ok());
  EXPECT_TRUE(backend_->requests_to("/api/desktop/recordings/rec-0001/upload-session").empty());
  std::vector<std::string> ranges;
  for (auto& r : backend_->requests_to("/upload/drive/"))
    ranges.push_back(r["headers"]["content-range"]);
  // The rerun queries first and resumes at 5,242,880, the offset Drive reports, not the 10,485,760
  // stored in the job file.
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes */11000000", "bytes 5242880-10485759/11000000",
                                              "bytes 10485760-10999999/11000000"}));
  EXPECT_TRUE(only_drive_file() == bytes);
}

// The offset a dropped session confirmed is not the new session's: its
// first chunk is the file's first.
TEST_F(PipelineTest, ANewSessionStartsAtTheFirstByte) {
  auto bytes = testing::random_bytes(11'000'000);
  auto job = testing::queue_job(dir_.path(), "j", bytes);
  // The job carries a confirmed offset but no session URL, so the pipeline must open a new
  // session.
  job.bytesUploaded = 10'485'760;
  job.percent = 95;
  ASSERT_TRUE(save_job(dir_.path(), job).ok());
  backend_->post("/__control/config", {{"strictDrive", true}});
  ASSERT_TRUE(run("j").ok());
  auto puts = backend_->requests_to("/upload/drive/");
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts[0]["headers"]["content-range"], "bytes 0-5242879/11000000");
  EXPECT_TRUE(only_drive_file() == bytes);
}

// A Drive that answers done before the last byte was sent: the job is not
// completed or finalised, and its folder and file stay.
TEST_F(PipelineTest, AnEarlyCompletionKeepsTheJobAndItsFile) {
  // One byte over a chunk, while every PUT is answered as complete with 5,242,880 bytes, so Drive
  // claims completion with one byte still unsent.
  auto bytes = testing::random_bytes(5'242'881);
  auto job = testing::queue_job(dir_.path(), "j", bytes);
  backend_->fault({{"path", "/upload/drive/*"},
                   {"times", -1},
                   {"status", 200},
                   {"body", {{"id", "file-early"}, {"size", "5242880"}}}});
  auto done = run("j");
  EXPECT_EQ(done.error(), "Drive upload answered complete with 5242880 of 5242881 bytes");
  EXPECT_TRUE(testing::read_bytes(job.localPath) == bytes) << "the recording changed";
  auto saved = testing::read_job(dir_.path(), "j");
  EXPECT_FALSE(saved.driveFileId);
  EXPECT_NE(saved.status, UploadStatus::Completed);
  // The next run asks the session, whose answer contradicts the file too.
  done = run("j");
  EXPECT_EQ(done.error(), "Drive upload answered complete with 5242880 of 5242881 bytes");
  EXPECT_TRUE(folder_exists("j"));
  EXPECT_TRUE(backend_->requests_to("/api/desktop/recordings/rec-0001/finalize").empty());
}

TEST_F(PipelineTest, RegisterQueuedSegmentKeepsWhatTheFileSays) {
  auto job = testing::queue_job(dir_.path(), "s", "abc", 2u);
  auto changed = job;
  // The file on disk now differs from the caller's copy `job`; registration must keep the file's
  // status.
  changed.status = UploadStatus::Ready;  // a command changed the file meanwhile
  ASSERT_TRUE(save_job(dir_.path(), changed));
  auto r = register_queued_segment(testing::session_for(*backend_), dir_.path(), job, 2,
                                   std::nullopt, app_, slot_);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->recording_id, "rec-0001");
  auto saved = testing::read_job(dir_.path(), "s");
  // Only the registration fields (`recordingId`, `timeRegistered`) are merged into what the file
  // held; the file's `Ready` survives.
  EXPECT_EQ(saved.status, UploadStatus::Ready);
  EXPECT_EQ(saved.recordingId, "rec-0001");
  EXPECT_TRUE(saved.timeRegistered);
  EXPECT_EQ(saved.segmentIndex, 2u);
  EXPECT_EQ(r->job, saved);

  // The caller's copy predates the registration: answered from the file, nothing sent.
  backend_->del("/__control/requests");
  // The stale copy still looks unregistered, but the file already holds the registration, so the
  // answer comes from the file and nothing is sent.
  auto again = register_queued_segment(testing::session_for(*backend_), dir_.path(), job, 2,
                                       std::nullopt, app_, slot_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->recording_id, "rec-0001");
  EXPECT_EQ(again->job, saved);
  EXPECT_TRUE(backend_->requests_to("/api/desktop/recordings/register-segment").empty());

  auto other = testing::queue_job(dir_.path(), "t", "abc", 3u);
  // A rejected registration returns the body's `error` text.
  backend_->fault({{"path", "/api/desktop/recordings/register-segment"},
                   {"status", 400},
                   {"body", {{"error", "no"}}}});
  EXPECT_EQ(register_queued_segment(testing::session_for(*backend_), dir_.path(), other, 3,
                                    std::nullopt, app_, slot_)
                .error(),
            "no");
}

TEST_F(PipelineTest, TheScanAndTheWorkerRegisteringOneJobSendOneRegistration) {
  auto job = testing::queue_job(dir_.path(), "s", "abc", 1u);
  auto register_once = [&] {
    return register_queued_segment(testing::session_for(*backend_), dir_.path(), job, 1,
                                   std::nullopt, app_, slot_);
  };
  // Both calls start at once on the same job; only one registration request may reach the back
  // end, and both must return the same recording id.
  auto scan = std::async(std::launch::async, register_once);
  auto worker = std::async(std::launch::async, register_once);
  auto a = scan.get(), b = worker.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->recording_id, b->recording_id);
  EXPECT_EQ(backend_->requests_to("/api/desktop/recordings/register-segment").size(), 1u);
  EXPECT_EQ(testing::read_job(dir_.path(), "s").recordingId, a->recording_id);
}

// Whichever of the scan and the worker registers first, the other waits
// while the back end holds that registration and then finds the job
// registered: one registration request per job.
TEST_F(PipelineTest, ARegistrationInFlightHoldsOffTheOther) {
  // Runs both orders; each iteration uses its own job id, so the previous iteration's folder does
  // not interfere.
  for (const bool scan_first : {true, false}) {
    SCOPED_TRACE(scan_first ? "scan first" : "worker first");
    backend_->reset();
    const std::string id = scan_first ? "s" : "w";
    auto job = testing::queue_job(dir_.path(), id, "abc", 1u);
    // Stalling the registration keeps it on the wire long enough for the second caller to arrive
    // while it is in flight.
    backend_->fault({{"path", "/api/desktop/recordings/register-segment"}, {"stallMs", 2000}});
    auto scan = [&] {
      return register_queued_segment(testing::session_for(*backend_), dir_.path(), job, 1,
                                     std::nullopt, app_, slot_)
          .ok();
    };
    auto worker = [&] { return run(id).ok(); };
    auto first = std::async(std::launch::async, [&] { return scan_first ? scan() : worker(); });
    // Waits until the first registration has reached the back end before starting the second
    // caller.
    ASSERT_TRUE(testing::eventually([&] {
      return !backend_->requests_to("/api/desktop/recordings/register-segment").empty();
    }));
    auto second = std::async(std::launch::async, [&] { return scan_first ? worker() : scan(); });
    EXPECT_TRUE(first.get());
    const bool second_ok = second.get();
    // The scan that comes second may find the folder of a job already finished.
    if (scan_first) {
      EXPECT_TRUE(second_ok);
    }
    EXPECT_EQ(backend_->requests_to("/api/desktop/recordings/register-segment").size(), 1u);
    // One file in Drive shows the job was also uploaded only once.
    EXPECT_EQ(backend_->get("/__control/files").json().size(), 1u);
  }
}

// A registration with a time limit (the segment scan's) stops waiting on a
// back end that holds the answer, but not the request: whichever request is
// on the wire (its own, its refresh, or another registration of the job)
// goes on, and the worker's registration waits for its answer instead of
// sending another. A refresh answered late still leaves its rotated tokens in
// the slot and with the page.
TEST_F(PipelineTest, ABoundedRegistrationStopsWaitingButItsRequestGoesOn) {
  enum class Held { OwnRequest, OtherRegistration, Refresh };
  for (const Held held : {Held::OwnRequest, Held::OtherRegistration, Held::Refresh}) {
    SCOPED_TRACE(held == Held::OwnRequest          ? "its own request held"
                 : held == Held::OtherRegistration ? "another registration in flight"
                                                   : "its refresh held");
    backend_->reset();
    // The registrations read their session from the slot, so a refresh during them writes its
    // rotated tokens back where later calls find them.
    write_upload_session(*slot_, testing::session_for(*backend_));
    // Counting events before the iteration lets the checks below see only this iteration's refresh
    // events.
    const auto events_before = fake_.second->events().size();
    const std::string id = held == Held::OwnRequest ? "s" : held == Held::Refresh ? "r" : "w";
    auto job = testing::queue_job(dir_.path(), id, "abc", 1u);
    auto registration = [&](std::optional<std::chrono::milliseconds> limit) {
      return register_queued_segment(*read_upload_session(*slot_), dir_.path(), job, 1,
                                     std::nullopt, app_, slot_, limit);
    };
    // For the refresh case the expired token makes registration get a 401 and refresh, and the
    // refresh is held. Otherwise every registration request is held.
    if (held == Held::Refresh) {
      backend_->post("/__control/tokens/expire", json::object());
      backend_->fault({{"path", "/api/desktop/auth/refresh"}, {"hold", true}});
    } else {
      backend_->fault(
          {{"path", "/api/desktop/recordings/register-segment"}, {"hold", true}, {"times", -1}});
    }
    std::future<Result<RegisteredSegment>> other;
    if (held == Held::OtherRegistration) {
      // An unbounded registration goes on the wire first, and the check waits until the back end
      // holds it.
      other = std::async(std::launch::async, [&] { return registration(std::nullopt); });
      ASSERT_TRUE(testing::eventually(
          [&] { return backend_->get("/__control/held").json()["held"] == 1; }));
    }
    auto bounded =
        std::async(std::launch::async, [&] { return registration(std::chrono::seconds(1)); });
    // A failsafe far above the bound; the held answer never comes before the release.
    const bool answered = bounded.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Read before any release, so it shows what was on the wire while the bounded call waited.
    const auto held_then = backend_->get("/__control/held").json()["held"];
    if (!answered) backend_->post("/__control/release", json::object());
    ASSERT_TRUE(answered) << "the bounded registration waited for the back end";
    auto r = bounded.get();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    // In the other-registration case this also shows the bounded call did not send a second
    // registration of its own.
    EXPECT_EQ(held_then, 1) << "one request on the wire";

    // The worker's registration, waiting on the held request; or, for the
    // refresh, once the back end has redeemed the token, whoever awaits the answer.
    if (held == Held::OwnRequest)
      other = std::async(std::launch::async, [&] { return registration(std::nullopt); });
    backend_->post("/__control/release", json::object());
    if (held == Held::Refresh) {
      // Waits until the back end no longer lists the original refresh token, meaning the late
      // refresh was redeemed, before a new registration starts.
      ASSERT_TRUE(testing::eventually([&] {
        auto refresh = backend_->get("/__control/tokens").json()["refresh"];
        return std::find(refresh.begin(), refresh.end(), "dev-refresh-token") == refresh.end();
      }));
      other = std::async(std::launch::async, [&] { return registration(std::nullopt); });
    }
    auto registered = other.get();
    ASSERT_TRUE(registered.ok()) << registered.error();
    EXPECT_TRUE(testing::read_job(dir_.path(), id).timeRegistered);
    auto sent = backend_->requests_to("/api/desktop/recordings/register-segment");
    // After an expired token: the 401 and its repeat with the new token.
    ASSERT_EQ(sent.size(), held == Held::Refresh ? 2u : 1u) << "the job registered again";
    EXPECT_EQ(backend_->get("/__control/recordings").json().size(), 1u);
    if (held != Held::Refresh) continue;
    EXPECT_EQ(backend_->requests_to("/api/desktop/auth/refresh").size(), 1u);
    auto session = read_upload_session(*slot_);
    ASSERT_TRUE(session);
    auto tokens = backend_->get("/__control/tokens").json();
    // The slot's tokens must be ones the back end still accepts; a slot left with the spent token
    // would fail this check.
    EXPECT_NE(std::find(tokens["refresh"].begin(), tokens["refresh"].end(), session->refreshToken),
              tokens["refresh"].end())
        << "the slot keeps a spent refresh token";
    EXPECT_NE(std::find(tokens["access"].begin(), tokens["access"].end(), session->accessToken),
              tokens["access"].end());
    auto events = fake_.second->events();
    std::vector<testing::RecordedEvent> refreshed;
    for (auto i = events_before; i < events.size(); ++i)
      if (events[i].name == "session://tokens-refreshed") refreshed.push_back(events[i]);
    ASSERT_EQ(refreshed.size(), 1u) << "the page was not given the rotated tokens";
    auto payload = refreshed[0].json();
    // `expiresAt` depends on the time of the refresh, so it is dropped before comparing the rest
    // of the payload.
    payload.erase("expiresAt");
    EXPECT_EQ(payload, json({{"accessToken", session->accessToken},
                             {"refreshToken", session->refreshToken},
                             {"spentRefreshToken", "dev-refresh-token"},
                             {"userId", ""}}));
  }
}

// The scan's registration whose answer is lost after the back end made the
// record: the job file keeps the failed attempt and its retry time, so the
// worker, waiting for the scan's claim or taking the job later, sends nothing
// before that time; the repeat then is answered with the first record.
TEST_F(PipelineTest, ABoundedRegistrationWhoseAnswerWasLostWaitsItsRetryTime) {
  const std::string route = "/api/desktop/recordings/register-segment";
  auto job = testing::queue_job(dir_.path(), "s", "abc", 1u);
  write_upload_session(*slot_, testing::session_for(*backend_));
  // The back end makes the record but drops its answer after the hold is released, so the
  // registration fails although the record exists.
  backend_->fault({{"path", route}, {"hold", true}, {"loseAnswer", true}});
  auto scan = std::async(std::launch::async, [&] {
    return register_queued_segment(*read_upload_session(*slot_), dir_.path(), job, 1,
                                   std::nullopt, app_, slot_, std::chrono::seconds(30));
  });
  ASSERT_TRUE(
      testing::eventually([&] { return backend_->get("/__control/held").json()["held"] == 1; }));
  // The worker, woken by the enqueue, meets the scan's registration on the wire.
  auto worker = std::async(std::launch::async, [&] { return run("s"); });
  backend_->post("/__control/release", json::object());
  auto scanned = scan.get();
  ASSERT_FALSE(scanned.ok());
  auto worked = worker.get();
  EXPECT_FALSE(worked.ok());
  // One request shows the worker did not register again right after the scan failed.
  EXPECT_EQ(backend_->requests_to(route).size(), 1u) << "registered again at once";
  auto saved = testing::read_job(dir_.path(), "s");
  // The file keeps the failed attempt: not registered, status `Failed`, one attempt, the scan's
  // error and a retry time in the future.
  EXPECT_FALSE(saved.timeRegistered);
  EXPECT_EQ(saved.status, UploadStatus::Failed);
  EXPECT_EQ(saved.attempts, 1u);
  EXPECT_EQ(saved.lastError, scanned.error());
  ASSERT_TRUE(saved.nextRetryAt);
  EXPECT_GT(std::stoull(*saved.nextRetryAt), std::stoull(now_millis_text()));
  EXPECT_EQ(backend_->get("/__control/recordings").json().size(), 1u);
  // Its time come, the repeat finds the record made first.
  saved.nextRetryAt = "0";
  ASSERT_TRUE(save_job(dir_.path(), saved));
  auto again = run("s");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(backend_->requests_to(route).size(), 2u);
  // The repeat request still leaves one recording: the back end answers the repeat with the record
  // made the first time.
  EXPECT_EQ(backend_->get("/__control/recordings").json().size(), 1u);
}

}  // namespace
}  // namespace quorvel::upload
