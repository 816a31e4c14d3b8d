#include "platform/plain_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/test_points.hpp"
#include "platform/files.hpp"

namespace quorvel::platform {

namespace {

Error fail(OpenFailure* why, bool refused, int code) {
  if (why) *why = OpenFailure{refused, code};
  return err(refused ? "not a regular file" : os_error_text(code));
}

// Flushes the folder `dir` (an O_PATH handle) holds, so that a removal in it
// lasts: a flush needs a handle opened for reading.
std::error_code sync_folder_of(const FileHandle& dir) {
  const std::string self = "/proc/self/fd/" + std::to_string(dir.get());
  FileHandle readable(::open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return std::error_code(errno, std::generic_category());
  return sync(readable);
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
  // The entry's type is known before anything opens it: an O_PATH handle
  // reaches no device driver and waits on no FIFO, and with O_NOFOLLOW it is
  // a link itself.
  FileHandle entry(::openat(file.dir_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) return fail(why, false, errno);
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) return fail(why, false, errno);
  if (!S_ISREG(st.st_mode)) return fail(why, true, 0);
  // Opened through that handle, not the name: the file read is the one
  // looked at, whatever the name holds by now.
  const std::string self = "/proc/self/fd/" + std::to_string(entry.get());
  file.file_ = FileHandle(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.file_) return fail(why, false, errno);
  if (::fstat(file.file_.get(), &st) != 0) return fail(why, false, errno);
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

Status move_plain_file(PlainFile& file, const std::filesystem::path& target, bool* swapped,
                       std::error_code* old_folder_flush) {
  if (swapped) *swapped = false;
  if (old_folder_flush) old_folder_flush->clear();
  // The opened file itself gets the new name, never whatever its old name
  // holds by now: nothing swapped in can reach the target, so nothing is
  // ever put back or left behind there.
  const std::string self = "/proc/self/fd/" + std::to_string(file.file_.get());
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int code = errno;
    struct stat st {};
    if (::fstat(file.file_.get(), &st) == 0 && st.st_nlink == 0) {
      // No name holds the file any more: it was replaced (or removed) since it was opened.
      if (swapped) *swapped = true;
      return err("the file was replaced");
    }
    return err(os_error_text(code));
  }
  test_point("move-linked", target.parent_path());
  // The new name lasts before the old one goes: a power cut in between must
  // not leave the file under neither.
  if (auto synced = sync_folder(target.parent_path())) {
    ::unlink(target.c_str());  // as a refused rename: the file stays where it was
    return err(os_error_text(synced.value()));
  }
  // The old name goes while it still holds the file; what took it since stays.
  struct stat st {};
  if (::fstatat(file.dir_.get(), file.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == file.device_ && st.st_ino == file.inode_) {
    if (::unlinkat(file.dir_.get(), file.name_.c_str(), 0) != 0) {
      const int code = errno;
      ::unlink(target.c_str());
      return err(os_error_text(code));
    }
    const auto synced = sync_folder_of(file.dir_);
    if (old_folder_flush) *old_folder_flush = synced;
  }
  return {};
}

std::error_code remove_plain_file(PlainFile& file) {
  struct stat st {};
  if (::fstatat(file.dir_.get(), file.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != file.device_ || st.st_ino != file.inode_)
    return {};
  if (::unlinkat(file.dir_.get(), file.name_.c_str(), 0) != 0)
    return std::error_code(errno, std::generic_category());
  return sync_folder_of(file.dir_);
}

}  // namespace quorvel::platform

namespace quorvel::platform {

Result<std::string> read_plain_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  OpenFailure why;
  auto file = open_plain_file(path, &why);
  if (!file) return err(why.refused ? file.error() : os_error_text(why.code));
  if (file->size() > max_bytes) return err(os_error_text(EFBIG));
  std::string content;
  content.reserve(static_cast<std::size_t>(file->size()));
  char buf[16384];
  std::error_code ec;
  // One byte past the limit tells a file that grew since it was looked at.
  while (content.size() <= max_bytes) {
    const auto want = std::min<std::uint64_t>(sizeof buf, max_bytes + 1 - content.size());
    const std::size_t n = read_some(file->handle(), buf, static_cast<std::size_t>(want), ec);
    if (n == 0) break;
    content.append(buf, n);
  }
  if (ec) return err(os_error_text(ec.value()));
  if (content.size() > max_bytes) return err(os_error_text(EFBIG));
  return content;
}

}  // namespace quorvel::platform
