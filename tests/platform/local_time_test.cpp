/*
 * Checks local_time_at, date_time_text and date_text under POSIX TZ strings. The cases cover
 * offsets of both signs, the epoch, dropped milliseconds and the central European spring-forward
 * gap.
 */
#include "platform/local_time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quorvel::platform {
namespace {

// Sets TZ for the test's length; POSIX rules, so no zone database is needed.
class ScopedZone {
 public:
  // tzset makes the C library reread TZ; the previous value is kept so the destructor can restore
  // or unset it.
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

constexpr UnixMillis k2025Mar30Utc = 1'743'292'800'000;  // 2025-03-30T00:00:00Z
constexpr UnixMillis kHour = 3'600'000;

TEST(LocalTime, WallClockAndOffsetInEachZone) {
  struct Case {
    const char* zone;
    UnixMillis at;
    const char* text;
    std::int64_t offset;
  };
  // POSIX signs are inverted: "-5:30" is 5h30 east, 19,800 s. The first case shows that 999 ms is
  // dropped, not rounded.
  const Case cases[] = {
      {"UTC0", k2025Mar30Utc + 999, "2025-03-30T00:00:00", 0},
      {"<+0530>-5:30", k2025Mar30Utc, "2025-03-30T05:30:00", 19'800},
      {"<-0330>3:30", k2025Mar30Utc, "2025-03-29T20:30:00", -12'600},
      // Central Europe springs forward at 01:00 UTC: 02:00 local never happens.
      {"CET-1CEST,M3.5.0,M10.5.0/3", k2025Mar30Utc + kHour - 1000, "2025-03-30T01:59:59", 3'600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", k2025Mar30Utc + kHour, "2025-03-30T03:00:00", 7'200},
      {"UTC0", 0, "1970-01-01T00:00:00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.at));
    ScopedZone zone(c.zone);
    auto local = local_time_at(c.at);
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(date_time_text(*local), c.text);
    EXPECT_EQ(local->utc_offset_seconds, c.offset);
  }
}

TEST(LocalTime, DateTextIsTheDayAlone) {
  ScopedZone zone("UTC0");
  // One millisecond before midnight UTC is still 2025-03-29, at 23×60+59 = 1439 minutes.
  auto local = local_time_at(k2025Mar30Utc - 1);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(date_text(*local), "2025-03-29");
  EXPECT_EQ(local->hour * 60 + local->minute, 1439);
}

}  // namespace
}  // namespace quorvel::platform
