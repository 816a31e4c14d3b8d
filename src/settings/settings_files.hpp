// The three settings files directly in `app_data_dir`: the signed-in session
// ("desktop-session.json", owner-only: it holds tokens), the back end's base
// URL ("api-base.txt") and the upload preference ("upload-preferences.json").
// Every call goes to the file; nothing is cached. Loads never fail (a
// missing, unreadable or invalid file gives none or true); writes replace the
// file whole through a temporary file and report the I/O error's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace quorvel::settings {

// Fields in declared order (also the JSON member and array element order).
struct StoredSession {
  std::string accessToken;
  std::string refreshToken;
  std::optional<std::int64_t> expiresAt;
  std::string email;
  std::string userId;
  std::optional<std::string> profileId;
  std::optional<std::string> firstName;
  std::optional<std::string> lastName;

  bool operator==(const StoredSession&) const = default;
};

struct UploadPreferences {
  bool autoUpload = true;
};

// Compact, one line, every key present (absent optional values as null).
std::string stored_session_to_json(const StoredSession& session);
// {"autoUpload":true}
std::string upload_preferences_to_json(bool autoUpload);

// The file's text: object or eight-element array, members in text order.
Result<StoredSession> stored_session_from_json(std::string_view text);
// The `session` argument, already parsed: members in ascending key order.
Result<StoredSession> stored_session_from_object(const nlohmann::json& object);
Result<StoredSession> stored_session_from_array(const nlohmann::json& array);
// Object, array, or "invalid type: X, expected struct StoredSession".
Result<StoredSession> stored_session_from_value(const nlohmann::json& value);
// The 1-based field number `key` names, or none.
std::optional<std::size_t> stored_session_key(std::string_view key);

Result<UploadPreferences> upload_preferences_from_json(std::string_view text);

std::optional<StoredSession> load_stored_session(const std::filesystem::path& app_data_dir);
Status save_stored_session(const std::filesystem::path& app_data_dir, const StoredSession& session);
// Deletes the temporary copies that writes killed before their rename left of
// the three files. Commands run one at a time, so none is being written then.
void remove_stale_settings_copies(const std::filesystem::path& app_data_dir);
// A renewal of the stored session's tokens, compare-and-set: written (file
// and folder flushed) only while the file holds `spent_refresh_token` for
// `user_id`; `expiresAt` becomes the renewal's. False when it did not.
struct TokenRenewal {
  std::string userId;
  std::string spentRefreshToken;
  std::string accessToken;
  std::string refreshToken;
  std::optional<std::int64_t> expiresAt;
};
Result<bool> renew_stored_session(const std::filesystem::path& app_data_dir,
                                  const TokenRenewal& renewal);
// Deletes the stale copies, "desktop-session.json", then "api-base.txt", and
// flushes the folder so that the removals last; the first failure ends it.
Status clear_stored_session(const std::filesystem::path& app_data_dir);
std::optional<std::string> load_api_base(const std::filesystem::path& app_data_dir);
// Writes the API base trimmed.
Status save_api_base(const std::filesystem::path& app_data_dir, std::string_view api_base);
bool load_upload_preferences(const std::filesystem::path& app_data_dir);
Status save_upload_preferences(const std::filesystem::path& app_data_dir, bool autoUpload);

}  // namespace quorvel::settings
