/*
 * Loads and saves the three settings files in the app data folder. Every load reads the whole file
 * through read_utf8, which yields none when the read fails or the bytes are not valid UTF-8, and
 * then parses the text. Any failure gives nullopt, or true for the upload preference. Saves go
 * through json::write_file_replacing, the session with owner-only access. Clearing removes stale
 * copies first, then deletes the session file and the API base through delete_if_present, stopping
 * at the first error.
 */
#include "settings/settings_files.hpp"

#include <system_error>

#include "common/text.hpp"
#include "json/text_file.hpp"
#include "json/writer.hpp"
#include "platform/files.hpp"

namespace quorvel::settings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSessionFile = "desktop-session.json";
constexpr const char* kApiBaseFile = "api-base.txt";
constexpr const char* kPreferencesFile = "upload-preferences.json";

// The whole file as UTF-8 text, or none.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto bytes = json::read_file(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Deletes `path` when its attributes can be read; a file that cannot be
// examined counts as absent.
Status delete_if_present(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  // When the attributes cannot be read, no removal is tried and success is returned.
  if (ec) return {};
  // Only a file's name is removed; a folder in its place stays.
  ec = platform::remove_file(path);
  // A file gone between the check and the removal is no error; any other failure carries the OS
  // error text.
  if (ec && ec != std::errc::no_such_file_or_directory) return err(json::os_error_text(ec.value()));
  return {};
}

}  // namespace

std::optional<StoredSession> load_stored_session(const fs::path& app_data_dir) {
  auto text = read_utf8(app_data_dir / kSessionFile);
  if (!text) return std::nullopt;
  auto session = stored_session_from_json(*text);
  if (!session) return std::nullopt;
  return std::move(*session);
}

Status save_stored_session(const fs::path& app_data_dir, const StoredSession& session) {
  return json::write_file_replacing(app_data_dir / kSessionFile, stored_session_to_json(session),
                                    json::FileAccess::OwnerOnly);
}

void remove_stale_settings_copies(const fs::path& app_data_dir) {
  // No result is checked: each of the three names is tried in turn, whatever happened to the
  // others.
  for (const char* name : {kSessionFile, kApiBaseFile, kPreferencesFile})
    json::remove_stale_copies(app_data_dir / name);
}

Status clear_stored_session(const fs::path& app_data_dir) {
  // A write killed before its rename may have left the tokens in a copy.
  remove_stale_settings_copies(app_data_dir);
  if (auto s = delete_if_present(app_data_dir / kSessionFile); !s) return s;
  return delete_if_present(app_data_dir / kApiBaseFile);
}

std::optional<std::string> load_api_base(const fs::path& app_data_dir) {
  auto content = read_utf8(app_data_dir / kApiBaseFile);
  if (!content) return std::nullopt;
  auto trimmed = text::trim_white_space(*content);
  // A file of white space only counts as no base, and so does one that save_api_base wrote from
  // blank text.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Status save_api_base(const fs::path& app_data_dir, std::string_view api_base) {
  return json::write_file_replacing(app_data_dir / kApiBaseFile, text::trim_white_space(api_base));
}

bool load_upload_preferences(const fs::path& app_data_dir) {
  auto text = read_utf8(app_data_dir / kPreferencesFile);
  if (!text) return true;
  auto prefs = upload_preferences_from_json(*text);
  // Auto-upload stays on when the file is missing, unreadable or fails to parse.
  return prefs ? prefs->autoUpload : true;
}

Status save_upload_preferences(const fs::path& app_data_dir, bool autoUpload) {
  return json::write_file_replacing(
      app_data_dir / kPreferencesFile,
      json::ObjectWriter(json::Layout::Indented).boolean("autoUpload", autoUpload).finish());
}

}  // namespace quorvel::settings
