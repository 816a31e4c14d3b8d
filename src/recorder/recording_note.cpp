/*
 * Keeps a small JSON note of a recording's start details for each session number, and maps note
 * file names back to that number. Writes go only to the program's own temporary folder, while
 * reads and removal also look for the same name directly in the temporary folder. A note reads
 * only when startedAtMs is a string of decimal digits; the other three fields are optional.
 */
#include "recorder/recording_note.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "json/text_file.hpp"
#include "platform/files.hpp"
#include "platform/temp_dir.hpp"

namespace quorvel::recorder {

namespace {

constexpr std::string_view kPrefix = "quorvel-";
constexpr std::string_view kSuffix = ".json";

// Accepts only a non-empty run of ASCII digits no longer than 38; a sign, a space or any other
// character gives none rather than a partial value.
std::optional<Millis> millis_from_text(const std::string& digits) {
  if (digits.empty() || digits.size() > 38 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  Millis value = 0;
  for (char c : digits) value = value * 10 + static_cast<Millis>(c - '0');
  return value;
}

// Absent, null and non-string values all read as none, so a field written as null comes back
// empty.
std::optional<std::string> optional_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string note_name(std::uint64_t session_ms) {
  return std::string(kPrefix) + std::to_string(session_ms) + std::string(kSuffix);
}

// Where earlier versions kept it: the temporary folder itself.
std::filesystem::path old_note_path(std::uint64_t session_ms) {
  return platform::temp_dir() / note_name(session_ms);
}

}  // namespace

std::filesystem::path recording_note_path(std::uint64_t session_ms) {
  return platform::own_temp_dir_path() / note_name(session_ms);
}

Status write_recording_note(std::uint64_t session_ms, const RecordingNote& note) {
  auto text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  const nlohmann::json body = {{"serverRecordingId", text(note.server_recording_id)},
                               {"shiftId", text(note.shift_id)},
                               {"startedAtMs", millis_text(note.started_at_ms)},
                               {"userId", text(note.owner)}};
  // Nothing is written unless the program's own folder can be had; its error is passed on as the
  // result.
  if (auto own = platform::own_temp_dir(); !own) return std::move(own).take_error();
  return json::write_file_replacing(recording_note_path(session_ms), body.dump());
}

std::optional<RecordingNote> read_recording_note(std::uint64_t session_ms) {
  auto path = recording_note_path(session_ms);
  // The old location is tried only when the current one holds no regular file of the user's own.
  if (!platform::is_own_regular_file(path)) path = old_note_path(session_ms);
  if (!platform::is_own_regular_file(path)) return std::nullopt;
  auto bytes = json::read_file(path);
  if (!bytes) return std::nullopt;
  // Parsing without exceptions yields a discarded value on malformed text, which then fails the
  // object test below.
  const auto body = nlohmann::json::parse(*bytes, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto started = body.find("startedAtMs");
  if (started == body.end() || !started->is_string()) return std::nullopt;
  auto started_ms = millis_from_text(started->get<std::string>());
  if (!started_ms) return std::nullopt;
  RecordingNote note;
  note.started_at_ms = *started_ms;
  note.shift_id = optional_text(body, "shiftId");
  note.server_recording_id = optional_text(body, "serverRecordingId");
  note.owner = optional_text(body, "userId");
  return note;
}

void remove_recording_note(std::uint64_t session_ms) {
  std::error_code ec;
  // The error_code form keeps a missing or unremovable file from throwing, and the outcome is not
  // checked.
  std::filesystem::remove(recording_note_path(session_ms), ec);
  if (const auto old = old_note_path(session_ms); platform::is_own_regular_file(old))
    std::filesystem::remove(old, ec);
}

std::optional<std::uint64_t> recording_note_session(const std::string& name) {
  if (name.size() <= kPrefix.size() + kSuffix.size() || name.rfind(kPrefix, 0) != 0 ||
      name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return std::nullopt;
  const std::string digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::uint64_t session = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), session);
  // Comparing against to_string rejects leading zeros: quorvel-0123.json parses to 123, whose text
  // differs, so it gives none.
  if (ec != std::errc() || end != digits.data() + digits.size() ||
      std::to_string(session) != digits)
    return std::nullopt;
  return session;
}

}  // namespace quorvel::recorder
