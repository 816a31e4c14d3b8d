// Commands for the signed-in session, the upload preference and the upload
// worker's in-memory session.
#include <string>

#include "app/command_table.hpp"
#include "common/text.hpp"
#include "settings/settings_files.hpp"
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
  if (auto safe = header_safe_session(*apiBase, *accessToken); !safe)
    return std::move(safe).take_error();
  const auto& s = **state;
  upload::write_upload_session(
      *s.session_slot, {std::move(*apiBase), std::move(*accessToken), std::move(*refreshToken)});
  upload::wake_upload_worker(s.wake_sender);
  return std::string("null");
}

Result<std::string> clear_upload_session(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  upload::drop_upload_session(*(*state)->session_slot);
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
  if (auto saved = settings::save_stored_session(s.app_data_dir, *session); !saved)
    return std::move(saved).take_error();
  if (auto saved = settings::save_api_base(s.app_data_dir, *apiBase); !saved)
    return std::move(saved).take_error();
  // Only the tokens stay in memory; the API base as sent, untrimmed.
  upload::write_upload_session(
      *s.session_slot,
      {std::move(*apiBase), std::move(session->accessToken), std::move(session->refreshToken)});
  upload::wake_upload_worker(s.wake_sender);
  return std::string("null");
}

Result<std::string> clear_desktop_session(const CommandContext& ctx) {
  auto state = upload_state(ctx);
  if (!state) return std::move(state).take_error();
  upload::drop_upload_session(*(*state)->session_slot);
  if (auto cleared = settings::clear_stored_session((*state)->app_data_dir); !cleared)
    return std::move(cleared).take_error();
  return std::string("null");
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
  table.push_back({"get_upload_preferences", CommandKind::Sync, get_upload_preferences});
  table.push_back({"set_upload_preferences", CommandKind::Sync, set_upload_preferences});
}

}  // namespace quorvel::app
