// The user's temporary folder, and the program's own folder inside it that
// holds everything the recorder writes (segments, their MP4s, the recording
// notes). On Linux the temporary folder is shared with every local user (a
// sticky /tmp), so the program's folder is made for its user alone and
// checked again at every use, and a temporary folder in which another user
// could rename it (theirs, or open to all without the sticky bit) holds
// none: the folder is used by its path, which only such a rename redirects.
// So the path is the one TMPDIR leads to, decided at its first accepted
// check and used from then on: it holds no link another user could turn
// elsewhere, and what is checked is what is used. On Windows the temporary
// folder is the user's own.
#pragma once

#include <filesystem>

#include "common/result.hpp"
#include "platform/file_handle.hpp"

namespace quorvel::platform {

// Linux: $TMPDIR, else /tmp, where a check_temp_dir accepted it led (links
// followed, ".." taken from where they led); as written before such a check.
// Windows: GetTempPathW's (TMP, else TEMP, ...).
std::filesystem::path temp_dir();

// <temp>/quorvel-<uid> on Linux, <temp>/quorvel on Windows: the same for
// every run of the user, so that what one run leaves behind the next one finds.
std::filesystem::path own_temp_dir_path();

// Whether only the program's user and root can rename what the temporary
// folder holds, every folder on the way to it included, and own every link
// on the way; else the error says which and what to do. The first accepted
// check of a TMPDIR decides where it leads for the rest of the process; later
// ones check that folder again. Always so on Windows.
Status check_temp_dir();

// The program's folder, made when it is missing (mode 0700 on Linux), in a
// temporary folder that check_temp_dir accepts. It is answered only when it
// is a folder and not a link (on Linux also owned by the program's user,
// with no access for anyone else); otherwise the error says which and what
// to do.
Result<std::filesystem::path> own_temp_dir();

// Whether an opened file belongs to the program's user.
bool owned_by_me(const FileHandle& file);

}  // namespace quorvel::platform
