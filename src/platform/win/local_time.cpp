/*
 * Converts a Unix time in milliseconds into the machine's local calendar time and its offset from
 * UTC, and formats such a time as text. The instant becomes a count of 100 ns steps since 1601 and
 * then a UTC SYSTEMTIME. That is converted to local time under the current zone's rules for that
 * instant's year. The offset is the local step count minus the UTC one.
 */
#include "platform/local_time.hpp"

#include <windows.h>

#include <cstdio>

namespace quorvel::platform {

namespace {

// 100 ns steps between 1601-01-01 and 1970-01-01.
constexpr long long kEpochIn1601Steps = 116444736000000000LL;

long long steps_of(const FILETIME& t) {
  return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                t.dwLowDateTime);
}

}  // namespace

Result<LocalTime> local_time_at(UnixMillis ms) {
  const auto unknown = [ms] {
    return err("the local time of " + std::to_string(ms) + " is unknown");
  };
  // The sub-second part is dropped, so the result is exact to the second only.
  const long long seconds = static_cast<long long>(ms / 1000);
  // For example, 0 ms gives exactly kEpochIn1601Steps; instants before 1601 come out negative and
  // are refused.
  const long long steps = seconds * 10'000'000LL + kEpochIn1601Steps;
  if (steps < 0) return unknown();
  FILETIME utc_file{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
  SYSTEMTIME utc{}, local{};
  // The zone with the rules of the instant's year, daylight saving included.
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  TIME_ZONE_INFORMATION year_rules{};
  if (::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID ||
      !::FileTimeToSystemTime(&utc_file, &utc) ||
      !::GetTimeZoneInformationForYear(utc.wYear, &zone, &year_rules) ||
      !::SystemTimeToTzSpecificLocalTime(&year_rules, &utc, &local))
    return unknown();
  FILETIME local_file{};
  if (!::SystemTimeToFileTime(&local, &local_file)) return unknown();
  // A zone one hour east gives local minus UTC steps of 36000000000, which divided by 10000000 is
  // 3600 seconds.
  return LocalTime{.year = local.wYear,
                   .month = local.wMonth,
                   .day = local.wDay,
                   .hour = local.wHour,
                   .minute = local.wMinute,
                   .second = local.wSecond,
                   .utc_offset_seconds = (steps_of(local_file) - steps) / 10'000'000LL};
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
