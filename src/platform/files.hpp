// Files and folders where std::filesystem does not give what the program
// needs: opens that refuse a link, creation with the file's permissions set
// from the start, flushing a file or a folder to disk, and what a name holds
// itself (a link not followed) in one look.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file_handle.hpp"

namespace quorvel::platform {

enum class Links {
  Follow,
  Refuse,  // a link in the last component fails the open
};

// Opens `path` for reading.
FileHandle open_for_reading(const std::filesystem::path& path, Links links, std::error_code& ec);

enum class IfExists {
  Fail,      // a name already taken fails the creation
  Truncate,  // the file is emptied
};

enum class Permissions {
  Shared,     // read/write for the owner, readable by others (the umask applies)
  OwnerOnly,  // read/write for the owner alone
};

// Creates `path` for writing.
FileHandle create_file(const std::filesystem::path& path, IfExists if_exists,
                       Permissions permissions, std::error_code& ec);

// Flushes the file at `path` to disk.
std::error_code sync_file(const std::filesystem::path& path);
// Flushes a folder's entries to disk, so that a rename into it lasts.
std::error_code sync_folder(const std::filesystem::path& folder);

// Gives `from` the name `to` in one step, replacing a file `to` names: on
// one file system only (errc::cross_device_link otherwise), never a copy. On
// Windows the move is on disk when it returns.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the folder `path` alone (its parent must be there). A folder already
// there is no error; anything else of that name is (EEXIST on Linux,
// ERROR_ALREADY_EXISTS on Windows), as is a missing parent
// (errc::no_such_file_or_directory).
std::error_code create_folder(const std::filesystem::path& path);

// Removes the name of a file or a link; a folder is refused with the
// system's error for that (EISDIR on Linux, access denied on Windows). On
// Windows a read-only file is removed all the same: when the plain removal
// is refused for lack of access, the file is opened for deletion and removed
// regardless of that attribute; if that fails too, the first refusal is the
// error.
std::error_code remove_file(const std::filesystem::path& path);

// Removes `folder` only when it is a folder and empty.
std::error_code remove_empty_folder(const std::filesystem::path& folder);

enum class EntryType { Regular, Folder, Link, Other };

// What a name holds, a link not followed.
struct EntryInfo {
  EntryType type = EntryType::Other;
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;  // since the epoch; 0 for a time before it
  bool owned_by_me = false;       // by this program's user
};

// The entry at `path` itself; a missing one gives errc::no_such_file_or_directory.
EntryInfo entry_info(const std::filesystem::path& path, std::error_code& ec);

// Whether `path` is a regular file of the program's user, a link not
// followed: the only kind of file the program takes for one it wrote.
bool is_own_regular_file(const std::filesystem::path& path);

// The system's description of an error code, in the system's language.
std::string error_description(int code);

// "{description} (os error {code})", the program's text of a system error:
// the description without trailing white space, decoded lossily.
std::string os_error_text(int code);

}  // namespace quorvel::platform
