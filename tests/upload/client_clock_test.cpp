// The clock headers' values in the time zones TZ names: the Linux build's
// local time follows TZ; Windows takes its zone from the system's settings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "upload/api_client.hpp"

namespace quorvel::upload {
namespace {

TEST(ClientClock, MinutesDateAndOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  auto at = [](int y, int mo, int d, int h, int mi) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  struct Case {
    const char* tz;
    std::string offset;
  };
  for (auto tc : {Case{"UTC0", "0"}, Case{"<+02>-2", "-120"}, Case{"<-05>5", "300"},
                  Case{"<+0545>-5:45", "-345"}}) {
    SCOPED_TRACE(tc.tz);
    setenv("TZ", tc.tz, 1);
    tzset();
    auto midnight = client_clock(at(2025, 1, 5, 0, 0));
    EXPECT_EQ(midnight.local_date, "2025-01-05");
    EXPECT_EQ(midnight.local_minutes, "0");
    EXPECT_EQ(midnight.timezone_offset, tc.offset);
    auto late = client_clock(at(2025, 1, 4, 23, 59));
    EXPECT_EQ(late.local_date, "2025-01-04");
    EXPECT_EQ(late.local_minutes, "1439");
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace quorvel::upload
