#include "platform/plain_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.hpp"

namespace quorvel::platform {

namespace {

Error fail(OpenFailure* why, bool refused, int code) {
  if (why) *why = OpenFailure{refused, code};
  return err(refused ? "not a regular file" : error_description(code));
}

}  // namespace

Result<PlainFile> open_plain_file_beneath(const std::filesystem::path& folder,
                                          const std::vector<std::string>& dirs,
                                          const std::string& name, OpenFailure* why) {
  PlainFile file;
  file.dir_ = FileHandle(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!file.dir_) return fail(why, false, errno);
  for (const auto& dir : dirs) {
    // O_PATH with O_NOFOLLOW gives the link itself, so fstat tells.
    FileHandle next(::openat(file.dir_.get(), dir.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(why, false, errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(why, true, 0);
    file.dir_ = std::move(next);
  }
  // O_NONBLOCK: a FIFO in the file's place must not hold the caller up.
  file.file_ = FileHandle(
      ::openat(file.dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.file_) return fail(why, errno == ELOOP, errno);
  struct stat st {};
  if (::fstat(file.file_.get(), &st) != 0) return fail(why, false, errno);
  if (!S_ISREG(st.st_mode)) return fail(why, true, 0);
  int flags = ::fcntl(file.file_.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.file_.get(), F_SETFL, flags & ~O_NONBLOCK);
  file.name_ = name;
  file.path_ = folder;
  for (const auto& dir : dirs) file.path_ /= dir;
  file.path_ /= name;
  file.device_ = st.st_dev;
  file.inode_ = st.st_ino;
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

Result<PlainFile> open_plain_file(const std::filesystem::path& path, OpenFailure* why) {
  auto folder = path.parent_path();
  if (folder.empty()) folder = ".";
  return open_plain_file_beneath(folder, {}, path.filename().string(), why);
}

Status move_plain_file(PlainFile& file, const std::filesystem::path& target, bool* swapped) {
  if (swapped) *swapped = false;
  if (::renameat(file.dir_.get(), file.name_.c_str(), AT_FDCWD, target.c_str()) != 0)
    return err(error_description(errno));
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && st.st_dev == file.device_ && st.st_ino == file.inode_)
    return {};
  // Something else took the name between the check and the move: it goes
  // back where it was, unless that name is taken again meanwhile; a link
  // left over is dropped (removing a link leaves its target alone).
  if (swapped) *swapped = true;
  if (::renameat2(AT_FDCWD, target.c_str(), file.dir_.get(), file.name_.c_str(),
                  RENAME_NOREPLACE) != 0 &&
      ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    ::unlink(target.c_str());
  return err("the file was replaced");
}

void remove_plain_file(PlainFile& file) {
  struct stat st {};
  if (::fstatat(file.dir_.get(), file.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == file.device_ && st.st_ino == file.inode_)
    ::unlinkat(file.dir_.get(), file.name_.c_str(), 0);
}

}  // namespace quorvel::platform
