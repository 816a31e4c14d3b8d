#include "json/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstring>
#include <random>

namespace quorvel::json {

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  std::string description(text ? text : "Unknown error");
  while (!description.empty() && std::isspace(static_cast<unsigned char>(description.back())))
    description.pop_back();
  return description + " (os error " + std::to_string(code) + ")";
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
// Length of the well-formed UTF-8 sequence at s[i] (a non-ASCII lead), or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  auto c = static_cast<unsigned char>(s[i]);
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](std::size_t k) { return i + k < n && (b(k) & 0xC0) == 0x80; };
    std::size_t len;
    if (c >= 0xC2 && c <= 0xDF) {
      len = cont(1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = cont(1) && cont(2) && !(c == 0xE0 && b(1) < 0xA0) && !(c == 0xED && b(1) > 0x9F) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = cont(1) && cont(2) && cont(3) && !(c == 0xF0 && b(1) < 0x90) &&
                    !(c == 0xF4 && b(1) > 0x8F)
                ? 4
                : 0;
    } else {
      len = 0;
    }
    return len;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    std::size_t len = sequence_length(s, i);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
  }
  return out;
}

namespace {

std::string temp_suffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++) + "." +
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
    temp = folder / ("." + path.filename().string() + temp_suffix());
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

}  // namespace quorvel::json
