/*
 * Checks start_thread and run_with_stack from inside the threads they start, reading name and
 * stack size through the probe. The results go into locals captured by reference and are read only
 * after join, or after run_with_stack returns, which that test relies on having waited for the
 * work.
 */
#include "platform/thread.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "thread_probe.hpp"

namespace quorvel::platform {
namespace {

using ::testing::HasSubstr;
using probe::this_thread_name;

TEST(StartThread, NamesTheThreadWithWhatTheSystemKeeps) {
  struct Case {
    const char* name;
    std::string seen;
  };
  const std::string starter = this_thread_name();
  for (const auto& c :
       {Case{"upload-worker", "upload-worker"},
        Case{"a-name-of-twenty-bytes", probe::kept_thread_name("a-name-of-twenty-bytes")},
        Case{"", starter}}) {
    SCOPED_TRACE(c.name);
    std::string seen;
    auto started = start_thread(c.name, [&] { seen = this_thread_name(); });
    ASSERT_TRUE(started) << started.error();
    started->join();
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(StartThread, HandsOverArgumentsAsStdThreadDoes) {
  // A move-only argument reaches the body, and a copied one is the thread's own.
  int seen = 0;
  std::string copy = "before";
  auto started = start_thread(
      "args",
      [&seen](std::unique_ptr<int> value, std::string text) {
        seen = *value;
        // This changes only the thread's own copy, so `copy` must still read "before" afterwards.
        text += "-changed";
      },
      std::make_unique<int>(7), copy);
  ASSERT_TRUE(started) << started.error();
  started->join();
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(copy, "before");
}

TEST(RunWithStack, RunsNamedOnAStackOfTheSizeAskedAndWaits) {
  constexpr std::size_t kBytes = std::size_t{8} * 1024 * 1024;
  std::string name;
  std::size_t stack = 0;
  auto ran = run_with_stack("big-stack", kBytes, [&] {
    name = this_thread_name();
    stack = probe::this_thread_stack_bytes();
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(name, "big-stack");
  // GE rather than EQ, because the size the system reports may be larger than the 8 MiB asked for.
  EXPECT_GE(stack, kBytes);
}

TEST(RunWithStack, AFailedStartIsOneLineAndTheSystemsError) {
  // No address space holds a stack of 4 EiB.
  bool ran_work = false;
  ::testing::internal::CaptureStderr();
  auto ran = run_with_stack("huge", std::size_t{1} << 62, [&] { ran_work = true; });
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ran);
  EXPECT_FALSE(ran_work);
  EXPECT_TRUE(std::regex_match(ran.error(), std::regex(".+ \\(os error [0-9]+\\)"))) << ran.error();
  // Exactly one line goes to standard error, and it carries the same text as the returned error.
  EXPECT_EQ(printed, "Unable to start thread huge: " + ran.error() + "\n");
}

}  // namespace
}  // namespace quorvel::platform
