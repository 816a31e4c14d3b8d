// Windows takes the local time from its own zone, not from TZ. Under Wine a
// program's zone is the one Wine matches to the TZ it was started with, so
// each zone is a run of its own (tests/platform/CMakeLists.txt): the run's
// zone is QUORVEL_TEST_ZONE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/local_time.hpp"

namespace quorvel::platform {
namespace {

constexpr UnixMillis k2025Mar30Utc = 1'743'292'800'000;   // 2025-03-30T00:00:00Z
constexpr UnixMillis k2025Jan15Noon = 1'736'942'400'000;  // 2025-01-15T12:00:00Z
constexpr UnixMillis k2025Jul01Noon = 1'751'371'200'000;  // 2025-07-01T12:00:00Z
constexpr UnixMillis kHour = 3'600'000;

TEST(WindowsLocalTime, WallClockAndOffsetOfTheZone) {
  const char* zone = std::getenv("QUORVEL_TEST_ZONE");
  if (zone == nullptr)
    GTEST_SKIP() << "runs with QUORVEL_TEST_ZONE naming the zone it was started in";
  struct Case {
    const char* zone;
    UnixMillis at;
    const char* text;
    std::int64_t offset;
  };
  const Case cases[] = {
      {"UTC", k2025Mar30Utc + 999, "2025-03-30T00:00:00", 0},
      {"UTC", 0, "1970-01-01T00:00:00", 0},
      {"Asia/Kolkata", k2025Mar30Utc, "2025-03-30T05:30:00", 19'800},
      // Half an hour behind a whole one, and daylight saving in summer.
      {"America/St_Johns", k2025Jan15Noon, "2025-01-15T08:30:00", -12'600},
      {"America/St_Johns", k2025Jul01Noon, "2025-07-01T09:30:00", -9'000},
      // Central Europe springs forward at 01:00 UTC: 02:00 local never happens.
      {"Europe/Berlin", k2025Mar30Utc + kHour - 1000, "2025-03-30T01:59:59", 3'600},
      {"Europe/Berlin", k2025Mar30Utc + kHour, "2025-03-30T03:00:00", 7'200},
  };
  int checked = 0;
  for (const auto& c : cases) {
    if (std::string(c.zone) != zone) continue;
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.at));
    auto local = local_time_at(c.at);
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(date_time_text(*local), c.text);
    EXPECT_EQ(local->utc_offset_seconds, c.offset);
    ++checked;
  }
  EXPECT_GT(checked, 0) << "no case for the zone " << zone;
}

}  // namespace
}  // namespace quorvel::platform
