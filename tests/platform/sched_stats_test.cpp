// The scheduler's statistics of a process tree: a process asleep wants no
// CPU, one beside a busier process on a single CPU waits for one, and a
// child run under its keeper is counted with it.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/sched_stats.hpp"
#include "support/eventually.hpp"

namespace quorvel::platform {
namespace {

struct Started {
  explicit Started(const std::string& script, bool tied = false) {
    SpawnOptions o;
    o.tied_to_program = tied;
    auto spawned = spawn_process("/bin/sh", {"-c", script}, o);
    if (spawned) child = std::move(*spawned);
  }
  ~Started() {
    child.kill_tree();
    (void)child.wait();
  }
  ChildProcess child;
};

TEST(SchedStats, AsleepWantsNoCpuAndStarvedWaitsForOne) {
  // One CPU for both spinners: the one at nice 19 gets little of it.
  Started busy("exec taskset -c 0 sh -c 'while :; do :; done'");
  Started starved("exec taskset -c 0 nice -n 19 sh -c 'while :; do :; done'");
  Started asleep("exec sleep 60");
  ASSERT_GT(starved.child.pid(), 0);
  ASSERT_GT(asleep.child.pid(), 0);
  // Once the shells have become what they run.
  std::optional<SchedStats> first;
  ASSERT_TRUE(testing::eventually([&] {
    auto a = sched_stats(asleep.child.pid());
    if (!a || a->ready_threads != 0) return false;
    first = *a;
    return true;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto later = sched_stats(asleep.child.pid());
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->ran_ns, first->ran_ns);
  EXPECT_EQ(later->waited_ns, first->waited_ns);
  EXPECT_EQ(later->ready_threads, 0);
  EXPECT_FALSE(later->exiting);

  auto before = sched_stats(starved.child.pid());
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(testing::eventually([&] {
    auto now = sched_stats(starved.child.pid());
    return now && now->ready_threads == 1 && now->ran_ns > before->ran_ns &&
           now->waited_ns > before->waited_ns;
  })) << "a process ready to run, waiting for its CPU";
}

TEST(SchedStats, CountsTheProgramUnderItsKeeperAndItsExit) {
  Started spinning("while :; do :; done", /*tied=*/true);
  ASSERT_TRUE(spinning.child.has_group());
  auto before = sched_stats(spinning.child.pid());
  ASSERT_TRUE(before) << before.error();
  ASSERT_TRUE(testing::eventually([&] {
    auto now = sched_stats(spinning.child.pid());
    return now && now->ready_threads >= 1 && now->ran_ns > before->ran_ns + 20'000'000;
  })) << "the keeper sleeps; the time is its child's";

  Started ended("exit 0");
  ASSERT_TRUE(ended.child.wait());
  EXPECT_FALSE(sched_stats(ended.child.pid())) << "a reaped process has no statistics";
}

}  // namespace
}  // namespace quorvel::platform
