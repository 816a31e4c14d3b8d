// Files opened so that what was checked is what gets used: no symbolic link
// is followed below a trusted folder, the file is a regular one, and the
// caller keeps its descriptor (and the folder's) for all that follows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/result.hpp"
#include "platform/file_handle.hpp"

namespace quorvel::platform {

// Why a file was not opened: `refused` when a link or something other than
// a folder or a regular file stood in the way, else the system's error code.
struct OpenFailure {
  bool refused = false;
  int code = 0;
};

class PlainFile {
 public:
  const FileHandle& handle() const { return file_; }
  std::uint64_t size() const { return size_; }
  // The path it was opened by.
  const std::filesystem::path& path() const { return path_; }

 private:
  friend Result<PlainFile> open_plain_file_beneath(const std::filesystem::path&,
                                                   const std::vector<std::string>&,
                                                   const std::string&, OpenFailure*);
  friend Status move_plain_file(PlainFile&, const std::filesystem::path&, bool*, std::error_code*);
  friend std::error_code remove_plain_file(PlainFile&);
  FileHandle file_;
  FileHandle dir_;    // the folder that holds it, for moving it by name
  std::string name_;  // its name in that folder
  std::filesystem::path path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::uint64_t size_ = 0;
};

// Opens `folder`/`dirs`.../`name` for reading. `folder` is taken as it is;
// each of `dirs` must be a folder and not a link, and `name` a regular file
// and not a link. The error text is the system's description.
Result<PlainFile> open_plain_file_beneath(const std::filesystem::path& folder,
                                          const std::vector<std::string>& dirs,
                                          const std::string& name, OpenFailure* why = nullptr);
// The same for a path whose folder is trusted: only its last component must
// be a regular file and not a link.
Result<PlainFile> open_plain_file(const std::filesystem::path& path, OpenFailure* why = nullptr);

// Moves the opened file to `target`: the file itself is given the new name
// and its old name is removed while it still holds it, so what reaches
// `target` is always the opened file. When no name holds the file any more
// (it was replaced since it was opened), nothing is moved, `*swapped` is set
// and an error is returned; so is an error of the move itself (across file
// systems, say), with `*swapped` false. The target's folder is flushed
// before the old name goes, and the old name's folder after; that last
// flush's error goes to `*old_folder_flush` and the move stands (the old
// name may come back after a power cut).
Status move_plain_file(PlainFile& file, const std::filesystem::path& target, bool* swapped,
                       std::error_code* old_folder_flush = nullptr);
// Removes the file's name, and only while that name still holds the file;
// its folder is flushed after. Gives the error of the removal or of that
// flush (then the name may come back after a power cut); none when the name
// no longer held the file.
std::error_code remove_plain_file(PlainFile& file);

}  // namespace quorvel::platform

namespace quorvel::platform {

// The whole of `path` when it is a regular file (not a link) of at most
// `max_bytes`. Its type is looked at before it is opened for reading, so a
// FIFO is never waited on and a device never read. A link or anything else
// that is not a regular file is refused with "not a regular file", a larger
// file with os_error_text(EFBIG); other errors are os_error_text of the call.
Result<std::string> read_plain_file(const std::filesystem::path& path, std::uint64_t max_bytes);

}  // namespace quorvel::platform
