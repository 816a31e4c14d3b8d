// The user's wall clock: what the system's time zone makes of an instant.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"
#include "common/unix_millis.hpp"

namespace quorvel::platform {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  // Seconds east of UTC in force at that instant (daylight saving included).
  std::int64_t utc_offset_seconds = 0;
};

// The local time at `ms`, its milliseconds dropped; an error when the zone
// cannot place the instant in its calendar.
Result<LocalTime> local_time_at(UnixMillis ms);

// "YYYY-MM-DDTHH:MM:SS" and "YYYY-MM-DD".
std::string date_time_text(const LocalTime& t);
std::string date_text(const LocalTime& t);

}  // namespace quorvel::platform
