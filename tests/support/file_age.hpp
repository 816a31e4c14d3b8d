// Makes a file or folder look `seconds_ago` old (its modification time),
// folders included: the Windows runtime's last_write_time cannot open one.
#pragma once

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#endif

namespace quorvel::testing {

inline bool set_age(const std::filesystem::path& p, int seconds_ago) {
#ifdef _WIN32
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
  t.QuadPart -= static_cast<ULONGLONG>(seconds_ago) * 10'000'000;  // 100 ns units
  const FILETIME then{t.LowPart, t.HighPart};
  const bool ok = SetFileTime(h, nullptr, &then, &then) != 0;
  CloseHandle(h);
  return ok;
#else
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds_ago;
  times[1] = times[0];
  return ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
#endif
}

}  // namespace quorvel::testing
