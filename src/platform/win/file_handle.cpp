/*
 * File operations on Windows over FileHandle, which keeps a HANDLE as an integer with -1 for none.
 * Each read or write call passes at most kMaxChunk bytes. read_some reports the end of data as a
 * 0-byte read with no error, and read_all builds on that; write_all loops until every byte is
 * written.
 */
#include "platform/file_handle.hpp"

#include <algorithm>

#include "platform/win/wide_text.hpp"

namespace quorvel::platform {

namespace {

HANDLE native(const FileHandle& file) { return reinterpret_cast<HANDLE>(file.get()); }

// ReadFile and WriteFile take at most a DWORD at a time.
constexpr std::size_t kMaxChunk = 1u << 30;

// The end of a pipe's data is an error code on Windows, not a read of 0 bytes.
bool is_end_of_data(DWORD code) { return code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF; }

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this check, reset would close the very handle about to be taken over.
  if (this != &other) {
    reset();
    handle_ = other.release();
  }
  return *this;
}

void FileHandle::reset() {
  if (handle_ >= 0) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

std::size_t read_some(const FileHandle& file, char* buffer, std::size_t size, std::error_code& ec) {
  ec.clear();
  DWORD n = 0;
  // A request above 1 GiB reads at most 1 GiB; the caller reads again for the rest.
  if (::ReadFile(native(file), buffer, static_cast<DWORD>(std::min(size, kMaxChunk)), &n, nullptr))
    return n;
  const DWORD code = ::GetLastError();
  if (!is_end_of_data(code)) ec = win::error_of(code);
  return 0;
}

std::size_t read_some_at(const FileHandle& file, char* buffer, std::size_t size,
                         std::uint64_t offset, std::error_code& ec) {
  ec.clear();
  // A read at an offset moves a synchronous handle's position: it is put back.
  LARGE_INTEGER position{};
  if (!::SetFilePointerEx(native(file), LARGE_INTEGER{}, &position, FILE_CURRENT)) {
    ec = win::last_error();
    return 0;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  const bool read =
      ::ReadFile(native(file), buffer, static_cast<DWORD>(std::min(size, kMaxChunk)), &n, &at);
  // Taken before SetFilePointerEx, which could replace the last error.
  const DWORD code = read ? 0 : ::GetLastError();
  ::SetFilePointerEx(native(file), position, nullptr, FILE_BEGIN);
  if (!read) {
    if (!is_end_of_data(code)) ec = win::error_of(code);
    return 0;
  }
  return n;
}

std::error_code write_all(const FileHandle& file, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    if (!::WriteFile(native(file), data.data(),
                     static_cast<DWORD>(std::min(data.size(), kMaxChunk)), &n, nullptr))
      return win::last_error();
    // After a partial write only the n bytes written are dropped; the loop writes the rest.
    data.remove_prefix(n);
  }
  return {};
}

std::string read_all(const FileHandle& file) {
  std::string data;
  char buf[8192];
  std::error_code ec;
  while (std::size_t n = read_some(file, buf, sizeof buf, ec)) data.append(buf, n);
  return data;
}

std::uint64_t file_size(const FileHandle& file) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(native(file), &size) || size.QuadPart <= 0) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::error_code sync(const FileHandle& file) {
  if (!::FlushFileBuffers(native(file))) return win::last_error();
  return {};
}

std::error_code close(FileHandle& file) {
  // Released first, so the FileHandle holds nothing even when CloseHandle fails.
  if (!::CloseHandle(reinterpret_cast<HANDLE>(file.release()))) return win::last_error();
  return {};
}

}  // namespace quorvel::platform
