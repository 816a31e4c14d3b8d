// What a recording's start knew, kept beside its segments in the temporary
// folder for as long as any of them waits there, so that segments a killed
// run left behind are taken up as segments of their recording.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "recorder/ffmpeg/segment_paths.hpp"

namespace quorvel::recorder {

struct RecordingNote {
  Millis started_at_ms = 0;
  std::optional<std::string> shift_id;
  std::optional<std::string> server_recording_id;
  std::optional<std::string> owner;  // the worker who started it, when known
  bool operator==(const RecordingNote&) const = default;
};

// <own temp>/quorvel-<session_ms>.json, in the program's own folder.
std::filesystem::path recording_note_path(std::uint64_t session_ms);
// Written whole (temporary file, flush, rename), once the folder is the
// program's own.
Status write_recording_note(std::uint64_t session_ms, const RecordingNote& note);
// None when there is no note of the user's own or it does not read. A note
// an earlier version left in the temporary folder itself counts too.
std::optional<RecordingNote> read_recording_note(std::uint64_t session_ms);
// Either place's; a failure is ignored: a note without segments is removed
// at a later start.
void remove_recording_note(std::uint64_t session_ms);
// The session of a note's file name, or none for any other name.
std::optional<std::uint64_t> recording_note_session(const std::string& file_name);

}  // namespace quorvel::recorder
