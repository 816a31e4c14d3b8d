/*
 * Waits for a path to exist by pairing an inotify watch on its parent folder with repeated
 * existence checks. The constructor sets up the watch; wait() checks for the file, sleeps in poll
 * until an event or the deadline, drains the events and checks again. A failed setup or poll
 * leaves fd at -1, after which wait() sleeps in short steps instead.
 */
#include "platform/file_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace quorvel::platform {
namespace {

constexpr long long kLookAgainMs = 50;

}  // namespace

struct FileAppearance::Watch {
  int fd = -1;
  ~Watch() {
    if (fd >= 0) ::close(fd);
  }
};

FileAppearance::FileAppearance(std::filesystem::path path)
    : path_(std::move(path)), watch_(std::make_unique<Watch>()) {
  // Non-blocking, so the drain loop in wait() ends once no events are left instead of blocking
  // there.
  watch_->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // IN_CREATE covers a file made in the folder and IN_MOVED_TO one renamed into it.
  if (watch_->fd >= 0 &&
      ::inotify_add_watch(watch_->fd, path_.parent_path().c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(watch_->fd);
    watch_->fd = -1;
  }
}

FileAppearance::~FileAppearance() = default;

bool FileAppearance::wait(int limit_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  int& fd = watch_->fd;
  for (;;) {
    std::error_code ec;
    if (std::filesystem::exists(path_, ec)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    if (fd < 0) {
      // No watch (no inotify instance to be had, say): look again shortly.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::min<long long>(left, kLookAgainMs)));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // A poll error other than EINTR drops the watch for good, and the later rounds fall back to
    // the 50 ms looks.
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
      ::close(fd);
      fd = -1;
      continue;
    }
    // Whatever was made, the file is looked for again: the events only wake.
    char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
  }
}

}  // namespace quorvel::platform
