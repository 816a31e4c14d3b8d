// The one owner of an open file, pipe or folder handle, and the reads and
// writes made through it. Failures are the system's error codes, so each
// caller words them as its own texts require.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::platform {

// The system's own handle: a file descriptor on Linux; on Windows a HANDLE,
// held as its value so that no Windows header reaches the rest of the code
// (INVALID_HANDLE_VALUE is -1 there too).
#ifdef _WIN32
using NativeHandle = std::intptr_t;
#else
using NativeHandle = int;
#endif

// An owned handle, closed when released.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(NativeHandle handle) : handle_(handle) {}
  FileHandle(FileHandle&& other) noexcept : handle_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  NativeHandle get() const { return handle_; }
  explicit operator bool() const { return handle_ >= 0; }
  NativeHandle release() {
    NativeHandle handle = handle_;
    handle_ = -1;
    return handle;
  }
  void reset();

 private:
  NativeHandle handle_ = -1;
};

// Up to `size` bytes into `buffer`: the count read, 0 at the end of the data.
// An interrupted read is made again.
std::size_t read_some(const FileHandle& file, char* buffer, std::size_t size, std::error_code& ec);
// The same from `offset`, leaving the handle's position where it was.
std::size_t read_some_at(const FileHandle& file, char* buffer, std::size_t size,
                         std::uint64_t offset, std::error_code& ec);
// All of `data`; after a failure some of it may have been written.
std::error_code write_all(const FileHandle& file, std::string_view data);
// Until the end of the data or a read error.
std::string read_all(const FileHandle& file);

// The size of the open file, 0 when it cannot be had.
std::uint64_t file_size(const FileHandle& file);
// Flushes what was written to the disk.
std::error_code sync(const FileHandle& file);
// Closes the handle and tells whether the close itself failed (a write the
// system held back may fail only here).
std::error_code close(FileHandle& file);

}  // namespace quorvel::platform
