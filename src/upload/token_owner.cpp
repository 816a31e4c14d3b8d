#include "upload/token_owner.hpp"

#include <nlohmann/json.hpp>

#include "upload/api_client.hpp"

namespace quorvel::upload {

namespace detail {
// One redemption of one refresh token; its waiters read `answer` once `done`.
struct RenewalInFlight {
  std::string refresh_token;
  bool done = false;
  Result<UploadSession> answer = err(kNoLongerSignedIn);
};
}  // namespace detail

void emit_tokens_refreshed(const std::optional<shell::AppHandle>& app,
                           const RenewedTokens& renewal) {
  if (!app || !*app) return;
  nlohmann::json payload = {{"accessToken", renewal.accessToken},
                            {"refreshToken", renewal.refreshToken},
                            {"spentRefreshToken", renewal.spentRefreshToken},
                            {"userId", renewal.userId}};
  if (renewal.expiresAt) payload["expiresAt"] = *renewal.expiresAt;
  try {
    app->emit("session://tokens-refreshed", payload.dump());
  } catch (...) {
  }
}

Result<UploadSession> take_session(
    UploadSessionSlot& slot, UploadSession session,
    const std::function<Status(const UploadSession& kept)>& write_first) {
  std::lock_guard commit(slot.commit);
  bool same_lineage = false;
  {
    std::lock_guard lock(slot.mutex);
    same_lineage = slot.session && slot.session->userId == session.userId;
    // A token this lineage has redeemed is no longer valid: the page held
    // an older copy (a profile patch, a renewal it had not seen yet).
    if (same_lineage && slot.spent.count(session.refreshToken)) {
      session.accessToken = slot.session->accessToken;
      session.refreshToken = slot.session->refreshToken;
    }
  }
  if (write_first)
    if (auto written = write_first(session); !written) return std::move(written).take_error();
  std::lock_guard lock(slot.mutex);
  if (!same_lineage || !slot.session || slot.session->userId != session.userId)
    detail::begin_lineage(slot);
  slot.session = session;
  return session;
}

Status end_session(UploadSessionSlot& slot, const std::function<Status()>& then) {
  std::lock_guard commit(slot.commit);
  {
    std::lock_guard lock(slot.mutex);
    slot.session.reset();
    detail::begin_lineage(slot);
  }
  return then ? then() : Status{};
}

Result<UploadSession> renew_session(UploadSessionSlot& slot, const std::string& refresh_token,
                                    HttpClient& http, const std::optional<shell::AppHandle>& app) {
  std::unique_lock lock(slot.mutex);
  if (!slot.session) return err(kNoLongerSignedIn);
  // Redeemed already by this lineage: whoever asks late gets what it led to.
  if (slot.spent.count(refresh_token)) return *slot.session;
  if (slot.session->refreshToken != refresh_token) return err(kNoLongerSignedIn);
  if (auto refused = slot.refused.find(refresh_token); refused != slot.refused.end())
    return err(refused->second);
  if (auto flight = slot.in_flight; flight && flight->refresh_token == refresh_token) {
    slot.renewed.wait(lock, [&] { return flight->done; });
    return flight->answer;
  }
  auto flight = std::make_shared<detail::RenewalInFlight>();
  flight->refresh_token = refresh_token;
  slot.in_flight = flight;
  const std::uint64_t lineage = slot.lineage;
  const UploadSession before = *slot.session;
  lock.unlock();

  Result<UploadSession> answer = err(kNoLongerSignedIn);
  std::optional<RenewedTokens> renewal;
  auto redeemed = redeem_refresh_token(http, before.apiBase, refresh_token);
  if (!redeemed) {
    answer = std::move(redeemed).take_error();
  } else {
    std::lock_guard commit(slot.commit);
    bool current = false;
    {
      std::lock_guard check(slot.mutex);
      current =
          slot.lineage == lineage && slot.session && slot.session->refreshToken == refresh_token;
    }
    // A renewal of a lineage that ended meanwhile reaches nobody.
    if (current) {
      renewal = RenewedTokens{before.userId, refresh_token, redeemed->accessToken,
                              redeemed->refreshToken.value_or(refresh_token), redeemed->expiresAt};
      if (slot.persist) slot.persist(*renewal);
      std::lock_guard apply(slot.mutex);
      slot.session->accessToken = renewal->accessToken;
      slot.session->refreshToken = renewal->refreshToken;
      // A back end that kept the token is not asked again for the same one.
      if (renewal->refreshToken != refresh_token) slot.spent.insert(refresh_token);
      answer = *slot.session;
    }
  }
  lock.lock();
  // A refusal of the token itself (4xx, not a back end in trouble) stands.
  if (!answer && answer.error().rfind(std::string(kSessionExpired) + " (4", 0) == 0 &&
      slot.lineage == lineage)
    slot.refused.emplace(refresh_token, answer.error());
  flight->answer = answer;
  flight->done = true;
  if (slot.in_flight == flight) slot.in_flight.reset();
  lock.unlock();
  slot.renewed.notify_all();
  if (renewal) emit_tokens_refreshed(app, *renewal);
  return answer;
}

}  // namespace quorvel::upload
