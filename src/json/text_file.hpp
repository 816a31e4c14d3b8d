// Whole-file reads and replacing writes for the program's JSON and text
// files. A write never leaves a half-written file behind: the content goes
// to a temporary file in the same folder, is flushed to disk and renamed
// over the target, so a reader sees the old content or the new, never a mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/files.hpp"

namespace quorvel::json {

// "{description} (os error {code})", the text of every I/O failure.
using platform::os_error_text;

// The most read_file reads: far more than any record of the program's.
inline constexpr std::uint64_t kMaxFileBytes = 4 << 20;

// The whole file, when it is a regular file of at most kMaxFileBytes. A
// link in its place, or anything else that is not a regular file (a FIFO, a
// device, a folder), is refused with "not a regular file" without being
// opened for reading, so no read waits on it or runs on without end; a larger
// file gives os_error_text(EFBIG). Other errors are os_error_text of the
// failing call.
Result<std::string> read_file(const std::filesystem::path& path);

enum class FileAccess {
  Shared,     // read/write for the owner, readable by others (umask applies)
  OwnerOnly,  // 0600: the file holds secrets
};

// Whether a replacing write waits for the disk. Unflushed, a reader still
// never meets half a file, but after a power cut the old content may be back:
// only for files whose loss costs nothing (the change is made again).
enum class Flush { ToDisk, No };

// Replaces `path` with `content` through a temporary file in its folder.
// The folder is flushed after the rename; when that fails, the new content
// is in place but may not survive a power cut, and the flush's error is the
// answer.
Status write_file_replacing(const std::filesystem::path& path, std::string_view content,
                            FileAccess access = FileAccess::Shared, Flush flush = Flush::ToDisk);

// write_file_replacing for many files at once: every file's content is
// flushed before the first rename, and each folder once after the renames
// (neither with Flush::No).
// The files are replaced in order; `replaced` counts those done,
// and the first failure stops there: the files before it are replaced, the
// rest left as they were. A failed folder flush replaces every file all the
// same and is the status (unless an earlier failure is).
struct BatchReplaced {
  std::size_t replaced = 0;
  Status status;
};
BatchReplaced write_files_replacing(
    const std::vector<std::pair<std::filesystem::path, std::string>>& files,
    Flush flush = Flush::ToDisk);

// Removes the temporary copies of `path` that writers killed before their
// rename left in its folder (they may hold what an owner-only file held).
// Only for a moment when no write of `path` is under way.
void remove_stale_copies(const std::filesystem::path& path);

}  // namespace quorvel::json
