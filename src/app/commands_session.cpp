// Commands for the signed-in session, the upload preference and the upload
// worker's in-memory session.
#include <string>

#include "app/command_table.hpp"
#include "common/text.hpp"
#include "platform/thread.hpp"
#include "settings/settings_files.hpp"
#include "upload/http_client.hpp"
#include "upload/token_owner.hpp"
#include "upload/upload_session.hpp"

namespace quorvel::app {

namespace {

using upload::UploadState;

Result<std::shared_ptr<UploadState>> upload_state(const CommandContext& ctx) {
  return ctx.state<UploadState>("uploadState");
}

// The API base goes into every request's address and the access token into
// its Authorization header; the refresh token only into a JSON body.
Status header_safe_session(const std::string& api_base, const std::string& access_token) {
  if (auto safe = text::check_header_value("API base", api_base); !safe) return safe;
  return text::check_header_value("access token", access_token);
}

Result<std::string> set_upload_session(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  auto apiBase = ctx.args.required_string("apiBase");
  if (!apiBase) return std::move(apiBase).take_error();
  auto accessToken = ctx.args.required_string("accessToken");
  if (!accessToken) return std::move(accessToken).take_error();
  auto refreshToken = ctx.args.required_string("refreshToken");
  if (!refreshToken) return std::move(refreshToken).take_error();
  auto userId = ctx.args.optional_string("userId");
  if (!userId) return std::move(userId).take_error();
  if (auto safe = header_safe_session(*apiBase, *accessToken); !safe)
    return std::move(safe).take_error();
  const auto& s = **state;
  (void)upload::take_session(*s.session_slot, {std::move(*apiBase), std::move(*accessToken),
                                               std::move(*refreshToken), userId->value_or("")});
  upload::wake_upload_worker(s.wake_sender);
  return std::string("null");
}

Result<std::string> clear_upload_session(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  (void)upload::end_session(*(*state)->session_slot);
  return std::string("null");
}

Result<std::string> load_desktop_session(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  auto session = settings::load_stored_session((*state)->app_data_dir);
  if (!session) return std::string("null");
  return settings::stored_session_to_json(*session);
}

Result<std::string> store_desktop_session(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  auto apiBase = ctx.args.required_string("apiBase");
  if (!apiBase) return std::move(apiBase).take_error();
  auto session = ctx.args.required_record<settings::StoredSession>(
      "session", settings::stored_session_from_value);
  if (!session) return std::move(session).take_error();
  // Refused before anything is written, so a refusal changes nothing.
  if (auto safe = header_safe_session(*apiBase, session->accessToken); !safe)
    return std::move(safe).take_error();
  const auto& s = **state;
  // Only the tokens and the user stay in memory; the API base as sent, untrimmed.
  auto taken = upload::take_session(
      *s.session_slot, {*apiBase, session->accessToken, session->refreshToken, session->userId},
      [&](const upload::UploadSession& kept) -> Status {
        // A copy of a token the lineage has spent keeps the current tokens
        // and the expiry stored with them.
        if (kept.refreshToken != session->refreshToken) {
          auto stored = settings::load_stored_session(s.app_data_dir);
          session->expiresAt = stored && stored->refreshToken == kept.refreshToken
                                   ? stored->expiresAt
                                   : std::nullopt;
          session->accessToken = kept.accessToken;
          session->refreshToken = kept.refreshToken;
        }
        if (auto saved = settings::save_stored_session(s.app_data_dir, *session); !saved)
          return saved;
        return settings::save_api_base(s.app_data_dir, *apiBase);
      });
  if (!taken) return std::move(taken).take_error();
  upload::wake_upload_worker(s.wake_sender);
  return settings::stored_session_to_json(*session);
}

Result<std::string> clear_desktop_session(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  const auto& dir = (*state)->app_data_dir;
  if (auto cleared = upload::end_session(*(*state)->session_slot,
                                         [&] { return settings::clear_stored_session(dir); });
      !cleared)
    return std::move(cleared).take_error();
  return std::string("null");
}

// The stored session as it stands after the lineage's renewal: the file's,
// when it holds the lineage's current tokens (or, should its write have
// failed, the file's other fields with them).
Result<std::string> renewed_stored_session(const std::filesystem::path& app_data_dir,
                                           const upload::UploadSession& current) {
  auto stored = settings::load_stored_session(app_data_dir);
  if (!stored || stored->userId != current.userId) return err(upload::kNoLongerSignedIn);
  if (stored->refreshToken != current.refreshToken) {
    stored->accessToken = current.accessToken;
    stored->refreshToken = current.refreshToken;
    stored->expiresAt.reset();
  }
  return settings::stored_session_to_json(*stored);
}

// Asynchronous: the refresh may wait on the back end for as long as the
// HTTP client allows, on a thread of its own, so no command waits behind it.
void renew_desktop_session(const CommandContext& ctx, const shell::Responder& answer) {
  auto state = upload_state(ctx);
  if (!state) return answer.reject(state.error());
  auto refreshToken = ctx.args.required_string("refreshToken");
  if (!refreshToken) return answer.reject(refreshToken.error());
  auto renew = [state = *state, token = std::move(*refreshToken), app = ctx.app, answer] {
    auto http = upload::HttpClient::create();
    if (!http) return answer.reject(http.error());
    auto renewed = upload::renew_session(*state->session_slot, token, **http, app);
    if (!renewed) return answer.reject(renewed.error());
    auto stored = renewed_stored_session(state->app_data_dir, *renewed);
    if (!stored) return answer.reject(stored.error());
    answer.resolve_json(std::move(stored).value());
  };
  auto started = platform::start_thread("renew-session", std::move(renew));
  if (!started) return answer.reject(started.error());
  started->detach();
}

Result<std::string> get_upload_preferences(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  return settings::upload_preferences_to_json(
      settings::load_upload_preferences((*state)->app_data_dir));
}

Result<std::string> set_upload_preferences(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  auto autoUpload = ctx.args.required_bool("autoUpload");
  if (!autoUpload) return std::move(autoUpload).take_error();
  if (auto saved = settings::save_upload_preferences((*state)->app_data_dir, *autoUpload); !saved)
    return std::move(saved).take_error();
  return settings::upload_preferences_to_json(*autoUpload);
}

}  // namespace

void add_session_commands(CommandList& table) {
  table.push_back({"set_upload_session", CommandKind::Sync, set_upload_session});
  table.push_back({"clear_upload_session", CommandKind::Sync, clear_upload_session});
  table.push_back({"load_desktop_session", CommandKind::Sync, load_desktop_session});
  table.push_back({"store_desktop_session", CommandKind::Sync, store_desktop_session});
  table.push_back({"clear_desktop_session", CommandKind::Sync, clear_desktop_session});
  table.push_back({"renew_desktop_session", CommandKind::Async, nullptr, renew_desktop_session});
  table.push_back({"get_upload_preferences", CommandKind::Sync, get_upload_preferences});
  table.push_back({"set_upload_preferences", CommandKind::Sync, set_upload_preferences});
}

}  // namespace quorvel::app
