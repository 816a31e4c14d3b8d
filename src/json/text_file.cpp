#include "json/text_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace quorvel::json {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string description(text ? text : "Unknown error");
  while (!description.empty() && std::isspace(static_cast<unsigned char>(description.back())))
    description.pop_back();
  return text::lossy_utf8(description) + " (os error " + std::to_string(code) + ")";
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error_text(errno));
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int code = errno;
    ::close(fd);
    return err(os_error_text(code));
  }
  ::close(fd);
  return content;
}

namespace {

// "." + the file's name + kTempMarker + a suffix names a temporary copy.
constexpr std::string_view kTempMarker = ".tmp.";

std::string temp_prefix(const std::filesystem::path& path) {
  return "." + path.filename().string() + std::string(kTempMarker);
}

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
         std::to_string(rng() & 0xffffff);
}

Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Status write_file_replacing(const std::filesystem::path& path, std::string_view content,
                            FileAccess access) {
  const auto folder = path.parent_path();
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;  // umask applies
  std::filesystem::path temp;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    temp = folder / (temp_prefix(path) + temp_suffix());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || tries > 16)) return err(os_error_text(errno));
  }
  auto fail = [&](int code) -> Status {
    ::close(fd);
    ::unlink(temp.c_str());
    return err(os_error_text(code));
  };
  if (auto s = write_all(fd, content); !s) {
    ::close(fd);
    ::unlink(temp.c_str());
    return s;
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return err(os_error_text(code));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return err(os_error_text(code));
  }
  // Make the rename itself durable; a failure here loses nothing already visible.
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

void remove_stale_copies(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  const std::string prefix = temp_prefix(path);
  DIR* listing = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!listing) return;
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    if (std::string_view(entry->d_name).rfind(prefix, 0) == 0) stale.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const auto& name : stale) ::unlink((folder / name).c_str());
}

}  // namespace quorvel::json
