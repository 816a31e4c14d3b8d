/*
 * Reads and writes three settings files in the data folder: the stored session as JSON, the API
 * base as trimmed text, and the upload preference as JSON. Every read goes through read_utf8, so a
 * missing, unreadable or non-UTF-8 file loads as nothing, and the upload preference then falls
 * back to auto upload on. Writes replace the whole file through json::write_file_replacing, and
 * the session file is written owner-only.
 */
#include "app/settings_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/text_file.hpp"
#include "json/writer.hpp"

namespace quorvel::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSessionFile = "desktop-session.json";
constexpr const char* kApiBaseFile = "api-base.txt";
constexpr const char* kPreferencesFile = "upload-preferences.json";

// The whole file as UTF-8 text, or none.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto bytes = json::read_file(path);
  if (!bytes || !json::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Byte length of the White_Space character starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) -> unsigned {
    // Past the end gives 0x100, which matches no byte tested below, so a sequence cut off at the
    // text's end is not a space.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0x100;
  };
  unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  // The b(2) >= 0x80 test limits the first range to E2 80 80..8A; E2 80 A8 (U+2028) also gives 3.
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) &&
      b(2) >= 0x80)
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Deletes `path` when its attributes can be read; a file that cannot be
// examined counts as absent.
Status delete_if_present(const fs::path& path) {
  struct stat st {};
  // Any lstat failure returns success without deleting; lstat does not follow a symlink, and
  // unlink removes the link itself.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (::unlink(path.c_str()) != 0) return err(json::os_error_text(errno));
  return {};
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Find the start of the last character and test it.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = space_at(text, start);
    // A space whose length does not reach `end` means the bytes after it are not one whole
    // character, so trimming stops there.
    if (n == 0 || start + n != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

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

Status clear_stored_session(const fs::path& app_data_dir) {
  // The session file goes first, and a failure there leaves the API base file in place.
  if (auto s = delete_if_present(app_data_dir / kSessionFile); !s) return s;
  return delete_if_present(app_data_dir / kApiBaseFile);
}

std::optional<std::string> load_api_base(const fs::path& app_data_dir) {
  auto text = read_utf8(app_data_dir / kApiBaseFile);
  if (!text) return std::nullopt;
  auto trimmed = trim_white_space(*text);
  // A file holding only white space loads as no API base.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Status save_api_base(const fs::path& app_data_dir, std::string_view api_base) {
  return json::write_file_replacing(app_data_dir / kApiBaseFile, trim_white_space(api_base));
}

bool load_upload_preferences(const fs::path& app_data_dir) {
  auto text = read_utf8(app_data_dir / kPreferencesFile);
  if (!text) return true;
  auto prefs = upload_preferences_from_json(*text);
  // JSON that does not parse means auto upload on.
  return prefs ? prefs->autoUpload : true;
}

Status save_upload_preferences(const fs::path& app_data_dir, bool autoUpload) {
  return json::write_file_replacing(
      app_data_dir / kPreferencesFile,
      json::ObjectWriter(json::Layout::Indented).boolean("autoUpload", autoUpload).finish());
}

}  // namespace quorvel::app
