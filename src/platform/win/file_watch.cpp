#include "platform/file_watch.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace quorvel::platform {
namespace {

constexpr long long kLookAgainMs = 50;

}  // namespace

struct FileAppearance::Watch {
  HANDLE change = INVALID_HANDLE_VALUE;
  ~Watch() {
    if (change != INVALID_HANDLE_VALUE) ::FindCloseChangeNotification(change);
  }
};

FileAppearance::FileAppearance(std::filesystem::path path)
    : path_(std::move(path)), watch_(std::make_unique<Watch>()) {
  auto folder = path_.parent_path();
  if (folder.empty()) folder = ".";
  // A name made or renamed in the folder (not below it) wakes the wait.
  watch_->change = ::FindFirstChangeNotificationW(
      folder.c_str(), FALSE, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME);
}

FileAppearance::~FileAppearance() = default;

bool FileAppearance::wait(int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  HANDLE& change = watch_->change;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(path_, ec)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    if (change == INVALID_HANDLE_VALUE) {
      // No watch (the folder is missing, say): look again shortly.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::min<long long>(left, kLookAgainMs)));
      continue;
    }
    const DWORD woke = ::WaitForSingleObject(change, static_cast<DWORD>(left));
    // Whatever changed, the file is looked for again: the notification only wakes.
    if (woke == WAIT_FAILED || (woke == WAIT_OBJECT_0 && !::FindNextChangeNotification(change))) {
      ::FindCloseChangeNotification(change);
      change = INVALID_HANDLE_VALUE;
    }
  }
}

}  // namespace quorvel::platform
