/*
 * Thin POSIX wrappers: each makes one system call and reports failure as an error_code built from
 * errno. Opens go through opened(), which returns a FileHandle and sets or clears the caller's ec.
 * The sync helpers open what they flush, and entry_info reads lstat, so a link is described
 * itself. error_description and os_error_text turn an errno value into the program's message.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.hpp"

namespace quorvel::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// The handle is built even when fd is -1, so a failed open yields an empty handle alongside the
// error.
FileHandle opened(int fd, std::error_code& ec) {
  if (fd < 0) {
    ec = last_error();
  } else {
    ec.clear();
  }
  return FileHandle(fd);
}

}  // namespace

FileHandle open_for_reading(const std::filesystem::path& path, Links links, std::error_code& ec) {
  // O_NOFOLLOW fails the open when the last component is a link; links earlier in the path are
  // still followed.
  const int flags = O_RDONLY | O_CLOEXEC | (links == Links::Refuse ? O_NOFOLLOW : 0);
  return opened(::open(path.c_str(), flags), ec);
}

FileHandle create_file(const std::filesystem::path& path, IfExists if_exists,
                       Permissions permissions, std::error_code& ec) {
  const int flags =
      O_WRONLY | O_CREAT | O_CLOEXEC | (if_exists == IfExists::Fail ? O_EXCL : O_TRUNC);
  // The mode is masked by the umask: with umask 022, Shared becomes 0644, while OwnerOnly stays
  // 0600.
  const mode_t mode = permissions == Permissions::OwnerOnly ? 0600 : 0666;
  return opened(::open(path.c_str(), flags, mode), ec);
}

std::error_code sync_file(const std::filesystem::path& path) {
  std::error_code ec;
  FileHandle file = open_for_reading(path, Links::Follow, ec);
  if (ec) return ec;
  return sync(file);
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // An empty folder stands for the current one, as in the parent_path of a bare file name.
  FileHandle dir =
      opened(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), ec);
  if (ec) return ec;
  return sync(dir);
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

std::error_code create_folder(const std::filesystem::path& path) {
  // Requests 0777, so the umask alone decides the final permissions (0755 with umask 022).
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const auto made = last_error();
  struct stat st {};
  // EEXIST is accepted only when the existing entry is a folder; stat follows links here, so a
  // link to a folder also passes.
  if (made == std::errc::file_exists && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return {};
  return made;
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

std::error_code remove_empty_folder(const std::filesystem::path& folder) {
  if (::rmdir(folder.c_str()) != 0) return last_error();
  return {};
}

EntryInfo entry_info(const std::filesystem::path& path, std::error_code& ec) {
  EntryInfo info;
  struct stat st {};
  // lstat rather than stat: a link is reported as a Link with its own size and time, not those of
  // its target.
  if (::lstat(path.c_str(), &st) != 0) {
    ec = last_error();
    return info;
  }
  ec.clear();
  info.type = S_ISREG(st.st_mode)   ? EntryType::Regular
              : S_ISDIR(st.st_mode) ? EntryType::Folder
              : S_ISLNK(st.st_mode) ? EntryType::Link
                                    : EntryType::Other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Seconds and nanoseconds become milliseconds: 2 s and 500000000 ns give 2500. A time before the
  // epoch leaves the default 0.
  if (st.st_mtim.tv_sec >= 0)
    info.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  // Compared with the effective user ID, the one whose rights the program acts with.
  info.owned_by_me = st.st_uid == ::geteuid();
  return info;
}

bool is_own_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto info = entry_info(path, ec);
  return !ec && info.type == EntryType::Regular && info.owned_by_me;
}

std::string error_description(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text ? text : "Unknown error";
}

std::string os_error_text(int code) {
  std::string description = error_description(code);
  // Trailing spaces or line breaks are trimmed before the code is appended in parentheses.
  while (!description.empty() && std::isspace(static_cast<unsigned char>(description.back())))
    description.pop_back();
  // The description comes in the locale's encoding and is made valid UTF-8 before it is joined:
  // ENOENT gives "No such file or directory (os error 2)" on Linux.
  return text::lossy_utf8(description) + " (os error " + std::to_string(code) + ")";
}

}  // namespace quorvel::platform
