// The token owner against the development back end, whose refresh tokens
// redeem once: one refresh at a time per lineage, its answer for every
// caller, and a renewal that reaches only the lineage it came from.
#include "upload/token_owner.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "upload/api_client.hpp"
#include "upload_test_support.hpp"

namespace quorvel::upload {
namespace {

using nlohmann::json;
using testing::DevBackend;

const std::string kRefreshPath = "/api/desktop/auth/refresh";

UploadJob sample_job(std::string id) {
  UploadJob job;
  job.id = std::move(id);
  job.label = "l";
  job.mimeType = "video/mp4";
  job.fileSizeBytes = 1;
  job.durationSeconds = 1;
  job.startedAt = "2024-05-02T09:00:00";
  job.endedAt = "2024-05-02T09:00:01";
  job.createdAt = "1";
  return job;
}

class TokenOwnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new DevBackend(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  void SetUp() override {
    backend_->reset();
    worker_a = testing::session_for(*backend_);
    worker_a.userId = "user-0001";
    write_upload_session(*slot_, worker_a);
    slot_->persist = [this](const RenewedTokens& r) {
      // Written before the slot takes the tokens and before the page hears of them.
      auto held = read_upload_session(*slot_);
      persisted.push_back({r, held ? held->refreshToken : "", events_named_refreshed()});
    };
  }
  std::size_t events_named_refreshed() const {
    return fake_.second->events_named("session://tokens-refreshed").size();
  }
  ApiClient client(const UploadSession& session) {
    auto c = open_api_client(session, app_, slot_);
    EXPECT_TRUE(c.ok());
    return std::move(c).value();
  }
  std::unique_ptr<HttpClient> http() { return std::move(HttpClient::create()).value(); }
  // Holds the next refresh until release(), and waits for it to arrive.
  void hold_refresh() { backend_->fault({{"path", kRefreshPath}, {"hold", true}}); }
  bool refresh_held() {
    return testing::eventually(
        [&] { return backend_->get("/__control/held").json()["held"] == 1; });
  }
  void release() { backend_->post("/__control/release", json::object()); }

  struct Persisted {
    RenewedTokens renewal;
    std::string slot_then;
    std::size_t events_then;
  };
  static DevBackend* backend_;
  std::pair<shell::AppHandle, std::shared_ptr<testing::FakeBackend>> fake_ =
      testing::make_fake_app();
  std::optional<shell::AppHandle> app_ = fake_.first;
  std::shared_ptr<UploadSessionSlot> slot_ = std::make_shared<UploadSessionSlot>();
  UploadSession worker_a;
  std::vector<Persisted> persisted;
};
DevBackend* TokenOwnerTest::backend_ = nullptr;

// The worker's job, the segment scan's registration and the page all meet an
// expired access token while the first refresh is on the wire: one
// redemption, and each goes on with its answer.
TEST_F(TokenOwnerTest, OneRefreshAtATimeAndItsAnswerForEveryCaller) {
  backend_->post("/__control/tokens/expire", json::object());
  hold_refresh();
  auto worker = client(worker_a);
  auto scan = client(worker_a);
  auto first =
      std::async(std::launch::async, [&] { return create_recording(worker, sample_job("a")); });
  ASSERT_TRUE(refresh_held());
  auto second =
      std::async(std::launch::async, [&] { return create_recording(scan, sample_job("b")); });
  auto h = http();
  auto page = std::async(std::launch::async,
                         [&] { return renew_session(*slot_, "dev-refresh-token", *h, app_); });
  // Both wait on the held refresh rather than send their own.
  ASSERT_TRUE(testing::eventually(
      [&] { return backend_->requests_to("/api/desktop/recordings").size() == 2; }));
  release();
  auto a = first.get();
  auto b = second.get();
  auto renewed = page.get();
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(renewed.ok()) << renewed.error();

  EXPECT_EQ(backend_->requests_to(kRefreshPath).size(), 1u);
  EXPECT_NE(renewed->refreshToken, "dev-refresh-token");
  EXPECT_EQ(worker.session, *renewed);
  EXPECT_EQ(scan.session, *renewed);
  EXPECT_EQ(read_upload_session(*slot_), *renewed);
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].renewal.spentRefreshToken, "dev-refresh-token");
  EXPECT_EQ(persisted[0].renewal.refreshToken, renewed->refreshToken);
  EXPECT_EQ(persisted[0].renewal.userId, "user-0001");
  EXPECT_TRUE(persisted[0].renewal.expiresAt);
  EXPECT_EQ(persisted[0].slot_then, "dev-refresh-token") << "the slot took the tokens first";
  EXPECT_EQ(persisted[0].events_then, 0u) << "the page heard of them first";
  auto events = fake_.second->events_named("session://tokens-refreshed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json()["spentRefreshToken"], "dev-refresh-token");
  EXPECT_EQ(events[0].json()["userId"], "user-0001");
  EXPECT_EQ(events[0].json()["expiresAt"], *persisted[0].renewal.expiresAt);

  // A caller that still holds the spent token gets the current session, unredeemed.
  auto late = renew_session(*slot_, "dev-refresh-token", *h, app_);
  ASSERT_TRUE(late.ok()) << late.error();
  EXPECT_EQ(*late, *renewed);
  EXPECT_EQ(backend_->requests_to(kRefreshPath).size(), 1u);
  EXPECT_EQ(persisted.size(), 1u);
}

// A renewal answered after its worker signed out, or after another worker
// signed in, reaches neither the slot nor the stored session nor the page.
TEST_F(TokenOwnerTest, ARenewalLandingAfterItsLineageEndedReachesNobody) {
  UploadSession worker_b{backend_->base(), "b-access", "b-refresh", "user-0002"};
  for (bool next_worker : {false, true}) {
    SCOPED_TRACE(next_worker ? "another worker signed in" : "signed out");
    SetUp();
    persisted.clear();
    const auto events_before = events_named_refreshed();
    hold_refresh();
    auto h = http();
    auto renewal = std::async(std::launch::async,
                              [&] { return renew_session(*slot_, "dev-refresh-token", *h, app_); });
    ASSERT_TRUE(refresh_held());
    ASSERT_TRUE(end_session(*slot_).ok());
    if (next_worker) {
      ASSERT_TRUE(take_session(*slot_, worker_b).ok());
    }
    release();
    auto answer = renewal.get();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kNoLongerSignedIn);
    EXPECT_EQ(read_upload_session(*slot_),
              next_worker ? std::optional(worker_b) : std::optional<UploadSession>());
    EXPECT_TRUE(persisted.empty());
    EXPECT_EQ(events_named_refreshed(), events_before);
    // A's spent token is no key to B's session either.
    auto again = renew_session(*slot_, "dev-refresh-token", *h, app_);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), kNoLongerSignedIn);
  }
  EXPECT_EQ(backend_->requests_to(kRefreshPath).size(), 1u) << "one per run, none more";
}

TEST_F(TokenOwnerTest, TokensOfNoLineageHereAreRefusedUnsent) {
  auto h = http();
  for (const char* token : {"", "refresh-of-someone-else"}) {
    auto answer = renew_session(*slot_, token, *h, app_);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), kNoLongerSignedIn);
  }
  ASSERT_TRUE(end_session(*slot_).ok());
  EXPECT_EQ(renew_session(*slot_, "dev-refresh-token", *h, app_).error(), kNoLongerSignedIn);
  EXPECT_TRUE(backend_->requests_to(kRefreshPath).empty());
}

// A refused refresh is every waiter's answer, and the lineage keeps its token.
TEST_F(TokenOwnerTest, ARefusalIsTheAnswerOfEveryWaiter) {
  backend_->post("/__control/tokens/revoke-refresh", json::object());
  hold_refresh();
  auto h1 = http(), h2 = http();
  auto first = std::async(std::launch::async,
                          [&] { return renew_session(*slot_, "dev-refresh-token", *h1, app_); });
  ASSERT_TRUE(refresh_held());
  auto second = std::async(std::launch::async,
                           [&] { return renew_session(*slot_, "dev-refresh-token", *h2, app_); });
  release();
  EXPECT_EQ(first.get().error(), "Session expired. Sign in again. (401 Unauthorized)");
  EXPECT_EQ(second.get().error(), "Session expired. Sign in again. (401 Unauthorized)");
  EXPECT_EQ(backend_->requests_to(kRefreshPath).size(), 1u);
  EXPECT_EQ(read_upload_session(*slot_), worker_a);
  EXPECT_TRUE(persisted.empty());
}

// The page's copy of a spent token (a profile patch, say) keeps the current
// tokens; the same worker's unseen token continues the lineage; another
// worker's begins a new one.
TEST_F(TokenOwnerTest, TakeSessionKeepsTheLineagesCurrentTokens) {
  auto h = http();
  auto renewed = renew_session(*slot_, "dev-refresh-token", *h, app_);
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  std::optional<UploadSession> written;
  auto kept = take_session(*slot_, worker_a, [&](const UploadSession& s) -> Status {
    written = s;
    return {};
  });
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, *renewed);
  EXPECT_EQ(written, *renewed);
  EXPECT_EQ(read_upload_session(*slot_), *renewed);

  // A failed write changes nothing.
  UploadSession other{backend_->base(), "x", "y", "user-0002"};
  auto refused =
      take_session(*slot_, other, [](const UploadSession&) -> Status { return err("disk"); });
  EXPECT_EQ(refused.error(), "disk");
  EXPECT_EQ(read_upload_session(*slot_), *renewed);

  ASSERT_TRUE(take_session(*slot_, other).ok());
  EXPECT_EQ(read_upload_session(*slot_), other);
  // The new lineage has spent nothing: A's old token is not answered with B's session.
  EXPECT_EQ(renew_session(*slot_, "dev-refresh-token", *h, app_).error(), kNoLongerSignedIn);
}

// A client whose worker signed out, or was followed by another, sends
// nothing more; one whose worker signed in again goes on with the new tokens.
TEST_F(TokenOwnerTest, AClientFollowsItsWorkersLineage) {
  auto c = client(worker_a);
  ASSERT_TRUE(end_session(*slot_).ok());
  EXPECT_EQ(create_recording(c, sample_job("a")).error(), kNoLongerSignedIn);
  ASSERT_TRUE(take_session(*slot_, {backend_->base(), "b", "b", "user-0002"}).ok());
  EXPECT_EQ(create_recording(c, sample_job("a")).error(), kNoLongerSignedIn);
  EXPECT_TRUE(backend_->requests().empty());

  auto again = backend_
                   ->post("/api/desktop/auth/login",
                          {{"email", "worker@example.com"}, {"password", "worker-password"}})
                   .json();
  UploadSession back{backend_->base(), again["accessToken"], again["refreshToken"], "user-0001"};
  ASSERT_TRUE(take_session(*slot_, back).ok());
  ASSERT_TRUE(create_recording(c, sample_job("a")).ok());
  EXPECT_EQ(backend_->requests_to("/api/desktop/recordings").back()["headers"]["authorization"],
            "Bearer " + back.accessToken);
}

}  // namespace
}  // namespace quorvel::upload
