// The one rule for which files the page may hand to the upload side: the
// program's own recordings. Both the one-shot Drive upload and the queue's
// enqueue command open the file through it and then use only what it opened.
#pragma once

#include <string>

#include "common/result.hpp"
#include "platform/plain_file.hpp"

namespace quorvel::upload {

inline constexpr const char* kInvalidRecordingPath = "Invalid recording path.";

// Opens `path` when it names one of the program's recordings: no control
// character (NUL included), absolute, no ".." component, inside the
// temporary folder (compared component by component), every folder below it
// a real folder and not a link, and the file a regular file of the
// program's user, not a link, named "quorvel-*.mp4" in valid UTF-8. The
// program's own folder (platform/temp_dir.hpp) lies inside the temporary
// folder; earlier versions left their recordings in the temporary folder
// itself. Any of these failing gives
// kInvalidRecordingPath with `why->refused` set; a system error (a missing
// file, say) gives the system's text, its code in `why->code`.
Result<platform::PlainFile> open_own_recording(const std::string& path, platform::OpenFailure* why);

}  // namespace quorvel::upload
