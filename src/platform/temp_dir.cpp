#include "platform/temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/files.hpp"

namespace quorvel::platform {

namespace {

Error refused(const std::filesystem::path& dir, const std::string& why) {
  return err("The temporary folder " + dir.string() + " cannot hold recordings: " + why +
             ". Remove it or set TMPDIR to a folder of your own, then try again.");
}

}  // namespace

std::filesystem::path temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

std::filesystem::path own_temp_dir_path() {
  return temp_dir() / ("quorvel-" + std::to_string(::geteuid()));
}

Result<std::filesystem::path> own_temp_dir() {
  const auto dir = own_temp_dir_path();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return refused(dir, "it cannot be made (" + os_error_text(errno) + ")");
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return refused(dir, os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return refused(dir, "it is a link");
  if (!S_ISDIR(st.st_mode)) return refused(dir, "it is not a folder");
  if (st.st_uid != ::geteuid()) return refused(dir, "it belongs to another user");
  if ((st.st_mode & 077) != 0) return refused(dir, "other users have access to it");
  return dir;
}

bool owned_by_me(const FileHandle& file) {
  struct stat st {};
  return ::fstat(file.get(), &st) == 0 && st.st_uid == ::geteuid();
}

}  // namespace quorvel::platform
