/*
 * Implements FileHandle and its free read, write, size, sync and close functions over POSIX
 * descriptors, with -1 as the empty handle. Each failing call turns errno into a generic-category
 * error_code through last_error, which must run right after that call, before anything else can
 * change errno.
 */
#include "platform/file_handle.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

// The self-move guard matters: without it reset() would close the descriptor that is about to be
// taken back.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    handle_ = other.release();
  }
  return *this;
}

void FileHandle::reset() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

std::size_t read_some(const FileHandle& file, char* buffer, std::size_t size, std::error_code& ec) {
  ec.clear();
  for (;;) {
    // EINTR only means a signal arrived before any data, so the read is repeated; any other
    // failure ends it.
    ssize_t n = ::read(file.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) {
      ec = last_error();
      return 0;
    }
  }
}

std::size_t read_some_at(const FileHandle& file, char* buffer, std::size_t size,
                         std::uint64_t offset, std::error_code& ec) {
  ec.clear();
  for (;;) {
    ssize_t n = ::pread(file.get(), buffer, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) {
      ec = last_error();
      return 0;
    }
  }
}

std::error_code write_all(const FileHandle& file, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(file.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // write may take only part of the data, say 3000 of 5000 bytes; the rest stays in the view for
    // the next round.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string read_all(const FileHandle& file) {
  std::string data;
  char buf[8192];
  // read_some returns 0 both at the end of the data and on failure, so the loop below stops on
  // either and keeps what came before.
  std::error_code ec;
  while (std::size_t n = read_some(file, buf, sizeof buf, ec)) data.append(buf, n);
  return data;
}

std::uint64_t file_size(const FileHandle& file) {
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || st.st_size <= 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::error_code sync(const FileHandle& file) {
  if (::fsync(file.get()) != 0) return last_error();
  return {};
}

std::error_code close(FileHandle& file) {
  // release() first, so the handle is already -1 even if close fails, and its destructor will not
  // close the descriptor a second time.
  const int result = ::close(file.release());
  if (result != 0) return last_error();
  return {};
}

}  // namespace quorvel::platform
