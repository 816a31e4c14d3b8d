// The worker's tokens across the native side and the page, against a back end
// whose refresh tokens redeem once: a start with an expired access token and
// an upload due keeps the worker signed in, start after start; a renewal of
// one worker answered after the next worker signed in never reaches the
// next worker's session.
#include "e2e/program_driver.hpp"

namespace quorvel::e2e {
namespace {

const std::string kRefresh = "/api/desktop/auth/refresh";

class Tokens : public ::testing::Test {
 protected:
  // Queues a small recording of its own through the page's command: its id.
  std::string enqueue(Program& app, int n) {
    fs::path file = box.tmp() / ("quorvel-e2e-" + std::to_string(n) + ".mp4");
    write_file(file, recording_);
    auto job = app.invoke("enqueue_upload_job", {{"path", file.string()},
                                                 {"durationSeconds", 2},
                                                 {"startedAt", "2026-12-16T09:00:00"},
                                                 {"endedAt", "2026-12-16T09:00:02"},
                                                 {"shiftId", "shift-0001"}});
    return job.value("id", "");
  }
  // The program killed while the back end holds the job's registration: the
  // next start finds an upload due. The back end takes the registration late.
  std::string leave_an_upload_due(Program& app, int n) {
    backend.fault({{"path", "/api/desktop/recordings"}, {"hold", true}});
    auto id = enqueue(app, n);
    EXPECT_TRUE(eventually([&] { return backend.get("/__control/held").json()["held"] == 1; }, 60s))
        << "the worker sent no registration";
    app.kill_hard();
    backend.post("/__control/release", json::object());
    backend.del("/__control/faults");
    return id;
  }
  json stored_session() {
    return json::parse(read_file(box.app_data() / "desktop-session.json"), nullptr, false);
  }
  bool redeemable(const std::string& refresh_token) {
    auto valid = backend.get("/__control/tokens").json()["refresh"];
    return std::find(valid.begin(), valid.end(), refresh_token) != valid.end();
  }
  bool uploaded(const std::string& job_id) {
    for (auto& r : finalized_recordings(backend))
      if (r["desktopJobId"] == job_id) return true;
    return false;
  }
  std::string whose(const std::string& access_token) {
    return backend.get("/__control/tokens").json()["issued"].value(access_token, "");
  }

  void SetUp() override {
    auto mkv = make_segment(box.root(), "segment.mkv", 1, false);
    auto mp4 = box.root() / "recording.mp4";
    run("/usr/bin/ffmpeg -v error -y -i '" + mkv.string() + "' -c copy '" + mp4.string() + "'");
    recording_ = read_file(mp4);
    ASSERT_FALSE(recording_.empty());
  }

  Sandbox box;
  testing::DevBackend backend{kPagePort};
  std::string recording_;
};

// Every morning after a shift whose uploads did not finish: the access token
// has expired and the worker's upload meets the 401 before the page has
// loaded its session. The page's own renewal comes after the worker's.
TEST_F(Tokens, AStartWithAnExpiredTokenAndAnUploadDueStaysSignedIn) {
  std::string due;
  {
    Program app;
    app.sign_in();
    due = leave_an_upload_due(app, 0);
  }
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const auto before = stored_session();
    ASSERT_FALSE(before.is_discarded()) << "no stored session before the start";
    backend.post("/__control/tokens/expire", json::object());
    // The page's account load waits until the worker's refresh has spent the stored token.
    backend.fault({{"path", "/api/desktop/me"}, {"hold", true}});
    backend.del("/__control/requests");
    Program app;
    ASSERT_TRUE(eventually([&] { return !redeemable(before["refreshToken"]); }, 60s))
        << "the worker did not renew the stored session";
    backend.post("/__control/release", json::object());

    ASSERT_TRUE(app.wait_ready()) << "signed out: " << app.script("return document.body.innerText");
    EXPECT_EQ(backend.requests_to(kRefresh).size(), 1u) << "each refresh token is redeemed once";
    auto after = stored_session();
    ASSERT_FALSE(after.is_discarded()) << "the stored session is gone";
    EXPECT_TRUE(redeemable(after["refreshToken"])) << "the stored session holds a spent token";
    EXPECT_EQ(after["userId"], "user-0001");
    EXPECT_TRUE(eventually([&] { return uploaded(due); }, 120s)) << "the due upload did not finish";
    due = leave_an_upload_due(app, start);
  }
}

// Worker A's upload meets an expired token and its refresh is held; A signs
// out and B signs in; then the back end answers A's refresh. Nothing of A's
// reaches B's session: not the stored session, not one of B's requests; A's
// job waits for A.
TEST_F(Tokens, ARenewalOfOneWorkerNeverReachesTheNext) {
  Program app;
  app.sign_in();
  backend.post("/__control/tokens/expire", json::object());
  backend.fault({{"path", kRefresh}, {"hold", true}});
  const auto of_a = enqueue(app, 1);
  ASSERT_TRUE(eventually([&] { return backend.get("/__control/held").json()["held"] == 1; }, 60s))
      << "the worker did not renew";

  // A's upload is still pending: the worker confirms the sign-out.
  app.click(".signout-btn");
  ASSERT_TRUE(app.wait_script("document.querySelector('.confirm-dialog-confirm')"));
  app.click(".confirm-dialog-confirm");
  ASSERT_TRUE(app.wait_script("document.querySelector('input[name=email]')"))
      << "not signed out: " << app.script("return document.body.innerText");
  const auto signed_out_at = backend.requests().size();
  app.sign_in("second@example.com", "second-password");
  // B's recording, queued behind A's held upload in the worker's one thread.
  const auto of_b = enqueue(app, 2);
  backend.post("/__control/release", json::object());
  ASSERT_TRUE(eventually([&] { return uploaded(of_b); }, 120s)) << "B's upload did not finish";

  auto stored = stored_session();
  ASSERT_FALSE(stored.is_discarded());
  EXPECT_EQ(stored["email"], "second@example.com");
  EXPECT_EQ(stored["userId"], "user-0002");
  EXPECT_EQ(whose(stored["accessToken"]), "user-0002") << "B's stored session holds A's tokens";
  EXPECT_TRUE(redeemable(stored["refreshToken"]));
  auto all = backend.requests();
  for (std::size_t i = signed_out_at; i < all.size(); ++i)
    EXPECT_NE(all[i]["userId"], "user-0001")
        << all[i]["method"] << " " << all[i]["path"] << " went with A's token after A signed out";
  EXPECT_FALSE(uploaded(of_a)) << "A's recording was uploaded after A signed out";
  bool queued = false;
  for (auto& j : app.jobs())
    if (j["id"] == of_a) queued = j["attempts"] == 0;
  EXPECT_TRUE(queued) << "A's job should wait for A, uncounted";
}

}  // namespace
}  // namespace quorvel::e2e
