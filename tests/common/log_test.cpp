/*
 * Checks the logging functions against captured standard error. Each of error, warning and info
 * must print its message and one newline, with no prefix or level tag. Many info calls made at
 * once from several threads must never cut into one another's lines.
 */
#include "common/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::log {
namespace {

TEST(Log, EveryLevelPrintsTheLineBare) {
  ::testing::internal::CaptureStderr();
  error("Failed to finalize recording on shutdown: stuck");
  warning("h264_qsv encoding failed (x); falling back to libx264.");
  info("Windows capture: x11grab via libx264");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to finalize recording on shutdown: stuck\n"
            "h264_qsv encoding failed (x); falling back to libx264.\n"
            "Windows capture: x11grab via libx264\n");
}

TEST(Log, LinesOfSeveralThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStderr();
  {
    // Each jthread joins when this block ends, so every line has been written before the captured
    // output is read below.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t)
      writers.emplace_back([t] {
        const std::string line(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) info(line);
      });
  }
  std::istringstream printed(::testing::internal::GetCapturedStderr());
  int count = 0;
  for (std::string line; std::getline(printed, line); ++count) {
    ASSERT_EQ(line.size(), 300u);
    // A line made of one repeated letter came whole from one thread; a mix of letters would mean
    // two writes interleaved.
    EXPECT_EQ(std::set<char>(line.begin(), line.end()).size(), 1u) << line;
  }
  // 4 threads × 200 lines gives 800 lines; a split or merged line would also change this count.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace quorvel::log
