/*
 * Tests the upload API client against one development back end started for the whole suite and
 * reset before each test, so that the requests it recorded (paths, bodies, headers and header
 * order) can be read back and compared. Faults posted to the back end's control API make a chosen
 * path answer with a given status, body, headers, stall or dropped reply, for one or more
 * requests, so error texts, token refresh, single sending of POSTs, time limits, redirects and
 * path encoding can be checked. Each test gets a fresh fake app and session slot, and a refresh's
 * results are read both from the slot and from the fake app's events.
 */
#include "upload/api_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "upload_test_support.hpp"

namespace quorvel::upload {
namespace {

using testing::DevBackend;
using nlohmann::json;

// The expected bodies below repeat these values; the label's non-ASCII characters appear unescaped
// in the expected title, so the client writes UTF-8 as is.
UploadJob sample_job() {
  UploadJob job;
  job.id = "job-1";
  job.label = "2024-05-02 · 09:00–10:00 · 3600s";
  job.localPath = "/nowhere/recording.mp4";
  job.mimeType = "video/mp4";
  job.fileSizeBytes = 1234;
  job.durationSeconds = 3600;
  job.startedAt = "2024-05-02T09:00:00";
  job.endedAt = "2024-05-02T10:00:00";
  job.createdAt = "1";
  return job;
}

class ApiClientTest : public ::testing::Test {
 protected:
  // One back end per suite, started once; reset() before each test clears its recorded requests
  // and faults, so request counts start from zero.
  static void SetUpTestSuite() { backend_ = new DevBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override { backend_->reset(); }

  // base_suffix is appended to apiBase to check that trailing slashes are trimmed; a failed open
  // is recorded by EXPECT_TRUE.
  ApiClient client(std::string base_suffix = "") {
    auto session = testing::session_for(*backend_);
    session.apiBase += base_suffix;
    auto c = open_api_client(session, app_, slot_);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  json last_request(const std::string& prefix) {
    auto all = backend_->requests_to(prefix);
    EXPECT_FALSE(all.empty());
    // Matching is by prefix, so calls to longer paths also match; back() takes the latest, and a
    // null JSON stands in after the failed expectation.
    return all.empty() ? json() : all.back();
  }

  static DevBackend* backend_;
  // Members are built in declaration order, so fake_ exists before app_ takes its handle.
  std::pair<shell::AppHandle, std::shared_ptr<testing::FakeBackend>> fake_ =
      testing::make_fake_app();
  shell::AppHandle app_ = fake_.first;
  std::shared_ptr<UploadSessionSlot> slot_ = std::make_shared<UploadSessionSlot>();
};
DevBackend* ApiClientTest::backend_ = nullptr;

TEST_F(ApiClientTest, CreateRecordingSendsSortedBodyHeadersAndTrimmedBase) {
  // "///" is trimmed away: the recorded path is exactly "/api/desktop/recordings". The body's keys
  // come out sorted, and an unset shiftId is sent as null.
  auto c = client("///");
  auto id = create_recording(c, sample_job());
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, "rec-0001");
  auto r = last_request("/api/desktop/recordings");
  EXPECT_EQ(r["path"], "/api/desktop/recordings");
  EXPECT_EQ(r["body"],
            R"({"desktopJobId":"job-1","durationSeconds":3600,"endedAt":"2024-05-02T10:00:00",)"
            R"("fileSizeBytes":1234,"shiftId":null,"startedAt":"2024-05-02T09:00:00",)"
            R"("title":"2024-05-02 · 09:00–10:00 · 3600s"})");
  auto& h = r["headers"];
  EXPECT_EQ(h["authorization"], "Bearer dev-access-token");
  EXPECT_EQ(h["content-type"], "application/json");
  EXPECT_TRUE(h.contains("x-client-local-date"));
  EXPECT_TRUE(h.contains("x-client-local-minutes"));
  EXPECT_TRUE(h.contains("x-client-timezone-offset"));
  // The four headers in their order.
  std::vector<std::string> names;
  // rawHeaders alternates name and value, so even indexes hold the names as sent, in their order.
  for (std::size_t i = 0; i < r["rawHeaders"].size(); i += 2) names.push_back(r["rawHeaders"][i]);
  auto at = [&](const std::string& n) {
    // A missing name gives names.size(), placing it after every found header.
    return std::find(names.begin(), names.end(), n) - names.begin();
  };
  EXPECT_LT(at("Authorization"), at("X-Client-Local-Date"));
  EXPECT_LT(at("X-Client-Local-Date"), at("X-Client-Local-Minutes"));
  EXPECT_LT(at("X-Client-Local-Minutes"), at("X-Client-Timezone-Offset"));
}

TEST_F(ApiClientTest, RegisterSegmentCarriesSessionRecordingIdOnlyWhenGiven) {
  auto c = client();
  auto job = sample_job();
  job.shiftId = "shift-9";
  // The segment body adds segmentIndex and has no title; sessionRecordingId appears only in the
  // second call, where one is given.
  ASSERT_TRUE(register_segment(c, job, 3, std::nullopt).ok());
  EXPECT_EQ(
      last_request("/api/desktop/recordings/register-segment")["body"],
      R"({"desktopJobId":"job-1","durationSeconds":3600,"endedAt":"2024-05-02T10:00:00",)"
      R"("fileSizeBytes":1234,"segmentIndex":3,"shiftId":"shift-9","startedAt":"2024-05-02T09:00:00"})");
  ASSERT_TRUE(register_segment(c, job, 0, std::string("rec-s")).ok());
  EXPECT_EQ(last_request("/api/desktop/recordings/register-segment")["body"],
            R"({"desktopJobId":"job-1","durationSeconds":3600,"endedAt":"2024-05-02T10:00:00",)"
            R"("fileSizeBytes":1234,"segmentIndex":0,"sessionRecordingId":"rec-s",)"
            R"("shiftId":"shift-9","startedAt":"2024-05-02T09:00:00"})");
}

TEST_F(ApiClientTest, OtherRequestsHaveTheirPathsAndBodies) {
  // A single "/" suffix is trimmed too. The calls run in order (create, stage, upload session,
  // finalize, verify), so each later path uses the id rec-0001 returned by create.
  auto c = client("/");
  auto job = sample_job();
  auto id = create_recording(c, job);
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(stage_recording(c, *id, job).ok());
  EXPECT_EQ(last_request("/api/desktop/recordings/rec-0001/stage")["body"],
            R"({"durationSeconds":3600,"endedAt":"2024-05-02T10:00:00","fileSizeBytes":1234})");
  auto url = request_upload_session(c, *id, job);
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_EQ(*url, backend_->base() + "/upload/drive/drv-0002");
  // The file name is built from the recording id: "quorvel-rec-0001.mp4".
  EXPECT_EQ(last_request("/api/desktop/recordings/rec-0001/upload-session")["body"],
            R"({"fileName":"quorvel-rec-0001.mp4","fileSize":1234,"mimeType":"video/mp4"})");
  ASSERT_TRUE(finalize_remote_recording(c, *id, "file-x", 1234, 3600).ok());
  EXPECT_EQ(last_request("/api/desktop/recordings/rec-0001/finalize")["body"],
            R"({"driveFileId":"file-x","durationSeconds":3600,"fileSizeBytes":1234})");
  // Verify returns the drive file id finalize sent, with both flags false.
  auto verified = verify_upload(c, *id);
  ASSERT_TRUE(verified.ok());
  EXPECT_FALSE(verified->needsUpload);
  EXPECT_FALSE(verified->needsFinalize);
  EXPECT_EQ(verified->driveFileId, "file-x");
  auto v = last_request("/api/desktop/recordings/rec-0001/verify-upload");
  EXPECT_EQ(v["method"], "GET");
  EXPECT_EQ(v["headers"]["authorization"], "Bearer dev-access-token");
}

TEST_F(ApiClientTest, UnauthorizedRefreshesOnceAndRepeatsWithTheNewToken) {
  // The signed-in worker's lineage: a renewal applies only to the slot holding its token.
  write_upload_session(*slot_, testing::session_for(*backend_));
  // Expiring the tokens makes the first request answer 401, so three requests are expected: the
  // refused one, the refresh, and the repeat.
  backend_->post("/__control/tokens/expire", json::object());
  auto c = client();
  auto id = create_recording(c, sample_job());
  ASSERT_TRUE(id.ok()) << id.error();
  auto reqs = backend_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["path"], "/api/desktop/recordings");
  EXPECT_EQ(reqs[1]["path"], "/api/desktop/auth/refresh");
  EXPECT_EQ(reqs[1]["body"], R"({"refreshToken":"dev-refresh-token"})");
  // The refresh carries neither the bearer token nor the client date headers.
  EXPECT_FALSE(reqs[1]["headers"].contains("authorization"));
  EXPECT_FALSE(reqs[1]["headers"].contains("x-client-local-date"));
  EXPECT_EQ(reqs[2]["path"], "/api/desktop/recordings");
  EXPECT_EQ(reqs[2]["headers"]["authorization"], "Bearer " + c.session.accessToken);
  EXPECT_NE(c.session.accessToken, "dev-access-token");
  EXPECT_NE(c.session.refreshToken, "dev-refresh-token");

  auto stored = read_upload_session(*slot_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->apiBase, backend_->base());
  EXPECT_EQ(stored->accessToken, c.session.accessToken);
  EXPECT_EQ(stored->refreshToken, c.session.refreshToken);
  // One event only; expiresAt is an integer that differs from run to run, so it is checked for
  // type and then removed before the comparison.
  auto events = fake_.second->events_named("session://tokens-refreshed");
  ASSERT_EQ(events.size(), 1u);
  auto payload = json::parse(events[0].payload);
  EXPECT_TRUE(payload["expiresAt"].is_number_integer()) << events[0].payload;
  payload.erase("expiresAt");
  EXPECT_EQ(payload, json({{"accessToken", c.session.accessToken},
                           {"refreshToken", c.session.refreshToken},
                           {"spentRefreshToken", "dev-refresh-token"},
                           {"userId", ""}}));
}

TEST_F(ApiClientTest, RefreshFailuresLeaveClientSlotAndPageAlone) {
  struct Case {
    const char* name;
    json refresh_fault;
    std::string expected;
  };
  // Refused and unauthorized refreshes both become "Session expired. Sign in again."; a 200
  // without a string accessToken becomes "Invalid refresh response".
  std::vector<Case> cases = {
      {"refused",
       {{"status", 500}, {"body", {{"error", "boom"}}}},
       "Session expired. Sign in again."},
      {"unauthorized", {{"status", 401}}, "Session expired. Sign in again."},
      {"no access token",
       {{"status", 200}, {"body", {{"refreshToken", "r2"}}}},
       "Invalid refresh response"},
      {"access token not a string",
       {{"status", 200}, {"body", {{"accessToken", 5}}}},
       "Invalid refresh response"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend_->reset();
    backend_->post("/__control/tokens/expire", json::object());
    json f = tc.refresh_fault;
    f["path"] = "/api/desktop/auth/refresh";
    backend_->fault(f);
    auto c = client();
    auto id = create_recording(c, sample_job());
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), tc.expected);
    EXPECT_EQ(c.session.accessToken, "dev-access-token");
    // The slot is empty in this test and stays empty, so a failed refresh stores nothing.
    EXPECT_FALSE(read_upload_session(*slot_));
    EXPECT_TRUE(fake_.second->events_named("session://tokens-refreshed").empty());
    // Two requests: the first 401 and the failed refresh.
    EXPECT_EQ(backend_->requests().size(), 2u);  // no repeat after a failed refresh
  }
}

TEST_F(ApiClientTest, RefreshWithoutNewRefreshTokenKeepsTheOldOne) {
  write_upload_session(*slot_, testing::session_for(*backend_));
  // The refresh answer has an accessToken but no refreshToken, so the old one is kept both in the
  // slot and in the event.
  backend_->fault({{"path", "/api/desktop/recordings"}, {"status", 401}});
  backend_->fault({{"path", "/api/desktop/auth/refresh"},
                   {"status", 200},
                   {"body", {{"accessToken", "dev-access-token"}}}});
  auto c = client();
  ASSERT_TRUE(create_recording(c, sample_job()).ok());
  auto stored = read_upload_session(*slot_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->refreshToken, "dev-refresh-token");
  auto events = fake_.second->events_named("session://tokens-refreshed");
  ASSERT_EQ(events.size(), 1u);
  // Unlike the payload in the test above, this one has no expiresAt key.
  EXPECT_EQ(events[0].payload,
            R"({"accessToken":"dev-access-token","refreshToken":"dev-refresh-token",)"
            R"("spentRefreshToken":"dev-refresh-token","userId":""})");
}

TEST_F(ApiClientTest, SecondUnauthorizedAfterRefreshIsAFailureNotAnotherRefresh) {
  // times 2: the first try and the repeat after the refresh both get 401, and the second one's
  // error text is what the call returns.
  backend_->fault({{"path", "/api/desktop/recordings"},
                   {"status", 401},
                   {"times", 2},
                   {"body", {{"error", "still no"}}}});
  auto c = client();
  auto id = create_recording(c, sample_job());
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(), "still no");
  EXPECT_EQ(backend_->requests_to("/api/desktop/auth/refresh").size(), 1u);
}

TEST_F(ApiClientTest, FailureAnswersAndBadSuccessAnswers) {
  struct Case {
    const char* name;
    std::string path;
    json fault;
    std::string expected;  // empty: starts with "error decoding response body"
  };
  // Worked: 1000 e's come back as 300; a 6 MiB body cut short is not JSON, so the raw text is kept
  // to 300 characters, the 10-character prefix plus 290 x's; a 1 GiB 200 answer is refused past
  // 65536 bytes.
  std::vector<Case> cases = {
      {"error text",
       "/api/desktop/recordings",
       {{"status", 422}, {"body", {{"error", "Bad shift"}}}},
       "Bad shift"},
      {"empty error text",
       "/api/desktop/recordings",
       {{"status", 500}, {"body", {{"error", ""}}}},
       ""},
      {"error not a string",
       "/api/desktop/recordings",
       {{"status", 500}, {"body", {{"error", 5}}}},
       R"({"error":5})"},
      {"html body",
       "/api/desktop/recordings",
       {{"status", 502}, {"body", "<html>bad gateway</html>"}},
       "<html>bad gateway</html>"},
      {"empty body", "/api/desktop/recordings", {{"status", 503}}, "Request failed"},
      // What the back end says goes into a job's lastError: bounded, however long.
      {"long error text",
       "/api/desktop/recordings",
       {{"status", 500}, {"body", {{"error", std::string(1000, 'e')}}}},
       std::string(300, 'e')},
      {"error text past the body limit",
       "/api/desktop/recordings",
       {{"status", 500},
        {"bodyPrefix", R"({"error":")"},
        {"bodyBytes", 6 << 20},
        {"bodySuffix", R"("})"}},
       R"({"error":")" + std::string(290, 'x')},
      {"answer past the body limit",
       "/api/desktop/recordings",
       {{"status", 200}, {"bodyBytes", 1 << 30}},
       "error decoding response body: the answer's body is longer than 65536 bytes"},
      {"id is a number",
       "/api/desktop/recordings",
       {{"status", 200}, {"body", {{"recording", {{"id", 7}}}}}},
       "Create recording returned no id"},
      {"no recording",
       "/api/desktop/recordings",
       {{"status", 201}, {"body", json::object()}},
       "Create recording returned no id"},
      {"not json", "/api/desktop/recordings", {{"status", 200}, {"body", "nope"}}, ""},
      {"register no id",
       "/api/desktop/recordings/register-segment",
       {{"status", 200}, {"body", {{"recording", nullptr}}}},
       "Register segment returned no id"},
      {"no upload url",
       "/api/desktop/recordings/rec-0001/upload-session",
       {{"status", 200}, {"body", {{"uploadUrl", nullptr}}}},
       "No upload URL returned"},
      {"stage ignores body",
       "/api/desktop/recordings/rec-0001/stage",
       {{"status", 204}, {"body", "not json"}},
       "OK"},
      {"finalize 4xx",
       "/api/desktop/recordings/rec-0001/finalize",
       {{"status", 409}, {"body", {{"error", "Already finalized"}}}},
       "Already finalized"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend_->reset();
    auto c = client();
    auto job = sample_job();
    // Created before the fault is posted, so the first create succeeds and paths on rec-0001 exist
    // for the later calls.
    ASSERT_TRUE(create_recording(c, job).ok());  // rec-0001
    json f = tc.fault;
    f["path"] = tc.path;
    backend_->fault(f);
    std::string got;
    if (tc.path == "/api/desktop/recordings") {
      auto r = create_recording(c, job);
      got = r ? "OK" : r.error();
    } else if (tc.path.find("register-segment") != std::string::npos) {
      auto r = register_segment(c, job, 1, std::nullopt);
      got = r ? "OK" : r.error();
    } else if (tc.path.find("upload-session") != std::string::npos) {
      auto r = request_upload_session(c, "rec-0001", job);
      got = r ? "OK" : r.error();
    } else if (tc.path.find("stage") != std::string::npos) {
      auto r = stage_recording(c, "rec-0001", job);
      got = r ? "OK" : r.error();
    } else {
      auto r = finalize_remote_recording(c, "rec-0001", "f", 1, 1);
      got = r ? "OK" : r.error();
    }
    // An empty expected text means a decoding error only for a 200 without bodyBytes; "empty error
    // text" answers 500, so it must equal "" exactly.
    if (tc.expected.empty() && tc.fault["status"] == 200 && !tc.fault.contains("bodyBytes"))
      EXPECT_EQ(got.rfind("error decoding response body", 0), 0u) << got;
    else
      EXPECT_TRUE(got == tc.expected) << got.size() << ": " << got.substr(0, 400);
  }
}

TEST_F(ApiClientTest, VerifyAnswersOfEveryKind) {
  struct Case {
    const char* name;
    json fault;
    std::string error;
    bool up = true, fin = true;
    std::optional<std::string> file;
  };
  // Missing flags default to true and a non-bool flag ("no") counts as true; driveFileId is kept
  // only when it is a string, so 3 gives none, and an array body gives the defaults.
  std::vector<Case> cases = {
      {"empty object", {{"status", 200}, {"body", json::object()}}, "", true, true, std::nullopt},
      {"all false",
       {{"status", 200},
        {"body", {{"needsUpload", false}, {"needsFinalize", false}, {"driveFileId", "f1"}}}},
       "",
       false,
       false,
       "f1"},
      {"finalize only",
       {{"status", 200},
        {"body", {{"needsUpload", false}, {"needsFinalize", true}, {"driveFileId", "f2"}}}},
       "",
       false,
       true,
       "f2"},
      {"string flag counts as true",
       {{"status", 200},
        {"body", {{"needsUpload", false}, {"needsFinalize", "no"}, {"driveFileId", 3}}}},
       "",
       false,
       true,
       std::nullopt},
      {"array", {{"status", 200}, {"body", json::array({false})}}, "", true, true, std::nullopt},
      {"unauthorized", {{"status", 401}, {"body", {{"error", "x"}}}}, "401 unauthorized"},
      {"unavailable",
       {{"status", 503}, {"body", {{"error", "x"}}}},
       "Verify failed (503 Service Unavailable)"},
      {"not found", {{"status", 404}}, "Verify failed (404 Not Found)"},
      {"unregistered status", {{"status", 599}}, "Verify failed (599 <unknown status code>)"},
      {"empty 2xx body", {{"status", 200}}, "error decoding response body"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend_->reset();
    json f = tc.fault;
    f["path"] = "/api/desktop/recordings/r1/verify-upload";
    backend_->fault(f);
    auto c = client();
    auto v = verify_upload(c, "r1");
    if (!tc.error.empty()) {
      ASSERT_FALSE(v.ok());
      // Compared as a prefix, since the full error may go on past the expected start.
      EXPECT_EQ(v.error().substr(0, tc.error.size()), tc.error);
      // A 401 from verify is returned as an error; no refresh is tried.
      EXPECT_TRUE(backend_->requests_to("/api/desktop/auth/refresh").empty());
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->needsUpload, tc.up);
    EXPECT_EQ(v->needsFinalize, tc.fin);
    EXPECT_EQ(v->driveFileId, tc.file);
  }
}

TEST_F(ApiClientTest, NetworkFailuresPassTheClientsText) {
  // With no times given the fault applies once, so the next create on the same client succeeds.
  backend_->fault({{"path", "/api/desktop/recordings"}, {"dropResponse", true}});
  auto c = client();
  auto id = create_recording(c, sample_job());
  ASSERT_FALSE(id.ok());
  EXPECT_FALSE(id.error().empty());
  // The client stays usable.
  EXPECT_TRUE(create_recording(c, sample_job()).ok());

  UploadSession nowhere{"http://127.0.0.1:1", "a", "r"};
  auto c2 = open_api_client(nowhere, std::nullopt, nullptr);
  ASSERT_TRUE(c2.ok());
  auto refused = create_recording(*c2, sample_job());
  ASSERT_FALSE(refused.ok());
  // libcurl's detail alone: it holds the summary, which is not said again.
  EXPECT_EQ(refused.error().rfind("Failed to connect to 127.0.0.1 port 1 ", 0), 0u)
      << refused.error();
  EXPECT_EQ(refused.error().find("Couldn't connect to server"),
            refused.error().rfind("Couldn't connect to server"))
      << refused.error();

  // An empty apiBase: the call still has to fail.
  UploadSession empty{"", "a", "r"};
  auto c3 = open_api_client(empty, std::nullopt, nullptr);
  auto bad = stage_recording(*c3, "x", sample_job());
  EXPECT_FALSE(bad.ok());
}

// A back end that reads a POST on a kept-alive connection and closes without
// answering may have acted on it: the POST is not sent again, and the call
// fails with the client's text.
TEST_F(ApiClientTest, APostIsSentOnceWhenItsConnectionDiesUnanswered) {
  auto job = sample_job();
  auto error_of = [](const auto& result) { return result.ok() ? std::string() : result.error(); };
  const struct {
    const char* path;
    std::function<std::string(ApiClient&)> call;
  } cases[] = {
      {"/api/desktop/recordings", [&](ApiClient& c) { return error_of(create_recording(c, job)); }},
      {"/api/desktop/recordings/register-segment",
       [&](ApiClient& c) { return error_of(register_segment(c, job, 0, std::nullopt)); }},
      {"/api/desktop/recordings/rec-x/stage",
       [&](ApiClient& c) { return error_of(stage_recording(c, "rec-x", job)); }},
      {"/api/desktop/recordings/rec-x/upload-session",
       [&](ApiClient& c) { return error_of(request_upload_session(c, "rec-x", job)); }},
      {"/api/desktop/recordings/rec-x/finalize",
       [&](ApiClient& c) { return error_of(finalize_remote_recording(c, "rec-x", "f", 1, 1)); }},
      {"/api/desktop/auth/refresh", [&](ApiClient& c) { return error_of(refresh_session(c)); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    backend_->reset();
    auto c = client();
    // An answered request (404 here) leaves the client a connection to reuse.
    EXPECT_EQ(verify_upload(c, "rec-x").error(), "Verify failed (404 Not Found)");
    // times -1 keeps the fault for every request, so a repeated POST would also reach the back end
    // and be counted.
    backend_->fault({{"path", tc.path}, {"dropResponse", true}, {"times", -1}});
    const std::string error = tc.call(c);
    EXPECT_NE(error.find("Empty reply from server"), std::string::npos) << error;
    int sent = 0;
    // A matching path adds 1 (true), any other adds 0.
    for (auto& r : backend_->requests()) sent += r["path"] == tc.path;
    EXPECT_EQ(sent, 1);
  }
}

TEST_F(ApiClientTest, TimeLimitCoversTheWaitForTheAnswer) {
  // The same limit as the real client's 1,800 s, shortened for the test.
  // The answer comes long after the limit, so a slow machine cannot let it through.
  backend_->fault({{"path", "/api/desktop/me"}, {"stallMs", 30000}});
  // A limit of 1 against a 30 s stall; finishing under 25 s shows the wait for the answer was cut
  // by the limit.
  auto http = HttpClient::create(1);
  ASSERT_TRUE(http.ok());
  auto t0 = std::chrono::steady_clock::now();
  auto answer = (*http)->send({"GET", backend_->base() + "/api/desktop/me", {}, std::nullopt});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "operation timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
}

TEST_F(ApiClientTest, RedirectsAreAnswersNotFollowed) {
  // A 308 with a Location is returned as a failure whose text is the body, "moved"; only one
  // request reaches the back end.
  backend_->fault({{"path", "/api/desktop/recordings"},
                   {"status", 308},
                   {"headers", {{"Location", backend_->base() + "/api/desktop/me"}}},
                   {"body", "moved"}});
  auto c = client();
  EXPECT_EQ(create_recording(c, sample_job()).error(), "moved");
  EXPECT_EQ(backend_->requests().size(), 1u);
}

TEST_F(ApiClientTest, RecordingIdStaysOneSegmentAndOnlyHttpIsSpoken) {
  auto c = client();
  // No recording exists in this test, so the back end answers 404.
  EXPECT_FALSE(stage_recording(c, "rec-0001", sample_job()).ok());  // unknown: 404
  (void)stage_recording(c, "../auth/refresh?x=1#", sample_job());
  auto reqs = backend_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/desktop/recordings/rec-0001/stage");
  // The id becomes a single encoded segment: "." to %2E, "/" to %2F, "?" to %3F, "=" to %3D, "#"
  // to %23.
  EXPECT_EQ(reqs[1]["path"], "/api/desktop/recordings/%2E%2E%2Fauth%2Frefresh%3Fx%3D1%23/stage");

  testing::TempDir dir;
  auto target = dir.path() / "written-by-put";
  UploadSession local{"file://" + dir.path().string(), "a", "r"};
  auto c2 = open_api_client(local, std::nullopt, nullptr);
  EXPECT_FALSE(create_recording(*c2, sample_job()).ok());
  HttpRequest put{"PUT", "file://" + target.string(), {}, std::string_view("data")};
  EXPECT_FALSE(c2->http->send(put).ok());
  EXPECT_FALSE(std::filesystem::exists(target));
}

// Certificates are checked against the system's trust store: a server whose
// authority the system does not know is refused before a request is sent.
TEST(HttpsCertificates, AServerTheSystemDoesNotTrustIsRefused) {
  DevBackend tls(DevBackend::Scheme::Https);
  auto http = HttpClient::create();
  ASSERT_TRUE(http.ok());
  // The default client must refuse the TLS back end; the streamed status is only seen if it
  // wrongly succeeds.
  auto answer = (*http)->send({"GET", tls.base() + "/api/desktop/me", {}, std::nullopt});
  ASSERT_FALSE(answer.ok()) << answer->status;
  EXPECT_EQ(answer.error().rfind("SSL ", 0), 0u) << answer.error();
}

// Long plain text is cut to 300 characters; 400 two-byte "é" (800 bytes) are cut to 300
// characters, 600 bytes, so the cut never splits a character; an error that is not a string gives
// the whole body.
TEST(ApiErrorText, Table) {
  std::string long_ascii(400, 'a');
  std::string long_multibyte;
  for (int i = 0; i < 400; ++i) long_multibyte += "é";
  std::string cut_multibyte;
  for (int i = 0; i < 300; ++i) cut_multibyte += "é";
  EXPECT_EQ(api_error_text(R"({"error":"Nope"})"), "Nope");
  EXPECT_EQ(api_error_text(R"({"error":""})"), "");
  EXPECT_EQ(api_error_text(R"({"error":{"a":1}})"), R"({"error":{"a":1}})");
  EXPECT_EQ(api_error_text(R"(["error"])"), R"(["error"])");
  EXPECT_EQ(api_error_text(""), "Request failed");
  EXPECT_EQ(api_error_text(long_ascii), std::string(300, 'a'));
  EXPECT_EQ(api_error_text(long_multibyte), cut_multibyte);
  EXPECT_EQ(api_error_text(json({{"error", long_multibyte}}).dump()), cut_multibyte);
}

// Registered codes get their reason phrase; 599 has none and gets "<unknown status code>".
TEST(StatusText, RegisteredAndUnknown) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(308), "308 Permanent Redirect");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace quorvel::upload
