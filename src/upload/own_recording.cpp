#include "upload/own_recording.hpp"

#include <filesystem>
#include <optional>
#include <vector>

#include "common/text.hpp"
#include "platform/temp_dir.hpp"

namespace quorvel::upload {

namespace {

namespace fs = std::filesystem;

bool starts_with(std::string_view s, std::string_view p) { return s.rfind(p, 0) == 0; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

bool has_control_character(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// The folders between the temporary folder and the file, when `path` lies
// inside it; none when it does not.
std::optional<std::vector<std::string>> folders_below(const fs::path& path, const fs::path& temp) {
  auto p = path.begin();
  for (auto t = temp.begin(); t != temp.end(); ++t) {
    if (t->empty()) continue;  // a trailing "/" of the folder adds none
    if (p == path.end() || *p != *t) return std::nullopt;
    ++p;
  }
  std::vector<std::string> dirs;
  for (; p != path.end(); ++p) dirs.push_back(p->string());
  if (dirs.empty()) return std::nullopt;
  dirs.pop_back();  // the file's own name
  return dirs;
}

}  // namespace

Result<platform::PlainFile> open_own_recording(const std::string& text,
                                               platform::OpenFailure* why) {
  *why = platform::OpenFailure{true, 0};
  // The text's own bytes are checked: a path made of bytes that are not
  // UTF-8 holds whatever the system's conversion made of them.
  if (text.empty() || has_control_character(text) || !text::is_valid_utf8(text) ||
      !fs::path(text).is_absolute())
    return err(kInvalidRecordingPath);
  for (const auto& part : fs::path(text))
    if (part == "..") return err(kInvalidRecordingPath);
  const fs::path path = fs::path(text).lexically_normal();
  if (!path.has_filename()) return err(kInvalidRecordingPath);
  const std::string name = path.filename().string();
  if (!text::is_valid_utf8(name) || !starts_with(name, "quorvel-") || !ends_with(name, ".mp4"))
    return err(kInvalidRecordingPath);
  const fs::path temp = platform::temp_dir().lexically_normal();
  auto dirs = folders_below(path, temp);
  if (!dirs) return err(kInvalidRecordingPath);

  auto file = platform::open_plain_file_beneath(temp, *dirs, name, why);
  if (!file && why->refused) return err(kInvalidRecordingPath);
  // The temporary folder may be shared with other users: a file one of them
  // put there is not a recording of this user's.
  if (file && !platform::owned_by_me(file->handle())) {
    why->refused = true;
    return err(kInvalidRecordingPath);
  }
  return file;
}

}  // namespace quorvel::upload
