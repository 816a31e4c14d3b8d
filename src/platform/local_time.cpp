/*
 * Turns an instant into the system zone's calendar fields with localtime_r, then prints those
 * fields as fixed-width ISO-style date and date-time text.
 */
#include "platform/local_time.hpp"

#include <cstdio>
#include <ctime>

namespace quorvel::platform {

Result<LocalTime> local_time_at(UnixMillis ms) {
  // Integer division drops the milliseconds and rounds toward zero, so -1500 ms becomes -1 s.
  const auto t = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  if (!::localtime_r(&t, &local))
    return err("the local time of " + std::to_string(ms) + " is unknown");
  // tm_year counts from 1900 and tm_mon from 0, so tm_year 124 with tm_mon 0 gives 2024-01.
  return LocalTime{.year = local.tm_year + 1900,
                   .month = local.tm_mon + 1,
                   .day = local.tm_mday,
                   .hour = local.tm_hour,
                   .minute = local.tm_min,
                   .second = local.tm_sec,
                   .utc_offset_seconds = local.tm_gmtoff};
}

std::string date_time_text(const LocalTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

std::string date_text(const LocalTime& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", t.year, t.month, t.day);
  return text;
}

}  // namespace quorvel::platform
