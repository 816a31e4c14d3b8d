// The wait without a watch on the folder, which only Linux can bring about
// from inside the process (no inotify instance to be had).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/file_watch.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::platform {
namespace {

// Whether thread `tid` of this process is asleep (in a wait or a pause).
bool thread_sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  return end_of_name != std::string::npos && text.compare(end_of_name, 4, ") S ") == 0;
}

// No inotify instance to be had (EMFILE: the user's instances all in use, or
// no descriptor left): the wait looks for the file itself and still ends
// when it is made, long before its limit.
TEST(FileAppearance, WithoutAWatchTheWaitStillEndsWhenTheFileIsMade) {
  const testing::TempDir folder("/tmp");
  ASSERT_TRUE(folder.ok());
  const std::filesystem::path& dir = folder.path();
  const auto made = dir / "segment_000.mkv";

  std::optional<FileAppearance> appearance;
  {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    appearance.emplace(made);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  }

  std::atomic<pid_t> waiter{0};
  std::atomic<bool> seen{false};
  std::thread wait_thread([&] {
    waiter = static_cast<pid_t>(::syscall(SYS_gettid));
    // Far beyond the test's time-out: only a wait that looks again ends.
    seen = appearance->wait(24 * 60 * 60 * 1000);
  });
  // Made while the wait sleeps, after it has looked once.
  const bool asleep = testing::eventually([&] { return waiter != 0 && thread_sleeping(waiter); });
  std::ofstream{made};
  wait_thread.join();
  EXPECT_TRUE(asleep);
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace quorvel::platform
