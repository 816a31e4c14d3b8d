#include "platform/sched_stats.hpp"

#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <vector>

#include "platform/files.hpp"

namespace quorvel::platform {

namespace {

// The system's process list puts each process's threads right after it.
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == 256, "the list's x64 layout");

// Thread states of the system's process list.
constexpr ULONG kReady = 1, kRunning = 2, kStandby = 3, kDeferredReady = 7;

// Threads of `pid` running or ready to run; none when the list cannot be had.
std::optional<int> ready_threads(DWORD pid) {
  std::vector<unsigned char> buffer(256 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG needed = 0;
    const NTSTATUS status = ::NtQuerySystemInformation(SystemProcessInformation, buffer.data(),
                                                       static_cast<ULONG>(buffer.size()), &needed);
    if (status == static_cast<NTSTATUS>(0xC0000004L)) {  // STATUS_INFO_LENGTH_MISMATCH
      buffer.resize(std::max<std::size_t>(needed, buffer.size()) * 2);
      continue;
    }
    if (status < 0) return std::nullopt;
    for (std::size_t offset = 0;;) {
      const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(&buffer[offset]);
      if (reinterpret_cast<ULONG_PTR>(process->UniqueProcessId) == pid) {
        const auto* threads = reinterpret_cast<const SYSTEM_THREAD_INFORMATION*>(process + 1);
        int ready = 0;
        for (ULONG i = 0; i < process->NumberOfThreads; ++i) {
          const ULONG state = threads[i].ThreadState;
          if (state == kReady || state == kRunning || state == kStandby || state == kDeferredReady)
            ++ready;
        }
        return ready;
      }
      if (process->NextEntryOffset == 0) return std::nullopt;
      offset += process->NextEntryOffset;
    }
  }
  return std::nullopt;
}

}  // namespace

// Windows keeps no count of the time a thread waited for a CPU: the times
// on a CPU, and the threads that are ready to run at the reading.
Result<SchedStats> sched_stats(ProcessId pid) {
  if (pid <= 0) return err("no process");
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                 static_cast<DWORD>(pid));
  if (!process) return err(os_error_text(static_cast<int>(::GetLastError())));
  FILETIME created, exited, kernel, user;
  const BOOL timed = ::GetProcessTimes(process, &created, &exited, &kernel, &user);
  const DWORD error = ::GetLastError();
  const bool ended = ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  if (!timed) return err(os_error_text(static_cast<int>(error)));
  SchedStats stats;
  if (ended) {
    stats.exiting = true;
    return stats;
  }
  auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  stats.ran_ns = (ticks(kernel) + ticks(user)) * 100;  // 100 ns ticks
  stats.ready_threads = ready_threads(static_cast<DWORD>(pid));
  return stats;
}

}  // namespace quorvel::platform
