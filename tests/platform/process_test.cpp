// Child processes: the nice value reaches every thread a child made before
// it was set, alone and in the child's own group.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/proc_stat.hpp"

namespace quorvel::platform {
namespace {

// Run as the child of the test below: three threads more, then waits to be killed.
TEST(ProcessNice, ChildWithThreads) {
  if (!std::getenv("QUORVEL_NICE_TEST_CHILD"))
    GTEST_SKIP() << "only as the child of ProcessNice.ReachesEveryThread";
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([] { std::this_thread::sleep_for(std::chrono::seconds(60)); });
  for (auto& t : threads) t.join();
}

using testing::stat_fields;

// Nice values of the threads of `pid`, or of every process in group `pid`.
std::vector<int> thread_nices(ProcessId pid, bool group) {
  std::vector<int> nices;
  std::error_code ec;
  for (auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = stat_fields(proc.path() / "stat");
    if (f.size() < 17) continue;
    if (group ? f[2] != std::to_string(pid) : name != std::to_string(pid)) continue;
    for (auto& task : std::filesystem::directory_iterator(proc.path() / "task", ec)) {
      auto t = stat_fields(task.path() / "stat");
      if (t.size() >= 17) nices.push_back(std::stoi(t[16]));
    }
  }
  return nices;
}

TEST(ProcessNice, ReachesEveryThread) {
  const auto self = current_executable();
  ASSERT_TRUE(self);
  ::setenv("QUORVEL_NICE_TEST_CHILD", "1", 1);
  const int lowered = below_normal_nice();
  EXPECT_EQ(lowered, std::min(::getpriority(PRIO_PROCESS, 0) + 10, 19));
  for (bool tied : {false, true}) {
    SCOPED_TRACE(tied ? "own group, under its keeper" : "alone");
    SpawnOptions o;
    o.tied_to_program = tied;
    auto child = spawn_process(*self, {"--gtest_filter=ProcessNice.ChildWithThreads"}, o);
    ASSERT_TRUE(child) << child.error();
    // The child's main thread and its three (the keeper adds one more).
    const std::size_t threads = tied ? 5 : 4;
    ASSERT_TRUE(
        testing::eventually([&] { return thread_nices(child->pid(), tied).size() >= threads; }));
    ASSERT_TRUE(child->set_nice(lowered));
    EXPECT_THAT(thread_nices(child->pid(), tied), ::testing::Each(lowered));
    child->kill_tree();
    EXPECT_TRUE(child->wait());
  }
  ::unsetenv("QUORVEL_NICE_TEST_CHILD");
}

// A child the program ended and let go of before it had died is reaped
// when it dies: on a busy machine a killed process may take seconds to go,
// longer than any wait for it, and an unreaped one stays a zombie for as long
// as the program runs. Alone and in its own group.
TEST(ProcessEnd, EndedChildLetGoOfIsReaped) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "own group" : "no group");
    SpawnOptions o;
    o.tied_to_program = group;
    ProcessId pid = 0;
    {
      auto child = spawn_process("/bin/sleep", {"600"}, o);
      ASSERT_TRUE(child) << child.error();
      pid = child->pid();
      child->kill_tree();
    }  // let go at once, before it can have been waited for
    const auto stat = "/proc/" + std::to_string(pid) + "/stat";
    EXPECT_TRUE(testing::eventually([&] { return stat_fields(stat).empty(); }))
        << "state " << (stat_fields(stat).empty() ? "" : stat_fields(stat)[0]);
  }
}

}  // namespace
}  // namespace quorvel::platform
