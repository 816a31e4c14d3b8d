/*
 * Checks unix_ms_at against fixed instants around the epoch, and checks unix_now_ms against the
 * clock. Sub-millisecond parts are cut off, not rounded, and any instant before 1970 gives zero.
 */
#include "common/unix_millis.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using namespace std::chrono;

TEST(UnixMillis, CutsSubMillisecondsAndGivesZeroBefore1970) {
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point at;
    UnixMillis ms;
  } cases[] = {
      {epoch, 0},
      {epoch + seconds(1) + microseconds(1900), 1001},
      {epoch + seconds(1) + nanoseconds(999'900'000), 1999},
      {epoch + nanoseconds(999'999), 0},
      {epoch - nanoseconds(1), 0},
      {epoch - milliseconds(500), 0},
      {epoch - hours(24 * 365), 0},
      {epoch + milliseconds(1'765'000'000'123LL) + nanoseconds(999'999), 1'765'000'000'123ULL},
  };
  // For example, epoch + 1 s + 1900 µs is 1001.9 ms and must give 1001, not 1002.
  for (const auto& c : cases) EXPECT_EQ(unix_ms_at(c.at), c.ms);

  // Readings of now() taken before and after bracket the call, so unix_now_ms must fall between
  // them.
  auto before = unix_ms_at(system_clock::now());
  auto now = unix_now_ms();
  auto after = unix_ms_at(system_clock::now());
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace quorvel
