/*
 * Checks ToLocalTime against a table of zones and moments, converting each row under its own
 * ScopedTz and comparing the calendar fields, offset and abbreviation.
 */
#include "platform/local_time.h"

#include <ctime>

#include "gtest/gtest.h"
#include "logger/scoped_tz_for_test.h"

namespace kavo::platform {
namespace {

using ::kavo::logger::ScopedTz;

// 2006-01-02 15:04:05 UTC and 2006-07-02 15:04:05 UTC: one moment in
// northern winter and one in summer, so daylight saving shows.
constexpr std::time_t kWinter = 1136214245;
// January to June 2006 have 31+28+31+30+31+30 = 181 days, so this lands on the same day and time
// in July.
constexpr std::time_t kSummer = kWinter + 181 * 24 * 3600;

TEST(LocalTimeTest, FieldsOffsetAndZoneFollowTz) {
  struct Case {
    const char* tz;
    std::time_t t;
    int year, month, day, hour, minute, second;
    long offset;
    const char* zone;
  };
  // POSIX TZ offsets are positive west of Greenwich, so CET-1 means UTC+1; summer time runs from
  // the last Sunday of March to that of October.
  constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";
  constexpr Case kCases[] = {
      {"UTC0", kWinter, 2006, 1, 2, 15, 4, 5, 0, "UTC"},
      {"MST7", kWinter, 2006, 1, 2, 8, 4, 5, -7 * 3600, "MST"},
      {"<+0530>-5:30", kWinter, 2006, 1, 2, 20, 34, 5, 5 * 3600 + 1800,
       "+0530"},
      {kCet, kWinter, 2006, 1, 2, 16, 4, 5, 3600, "CET"},
      {kCet, kSummer, 2006, 7, 2, 17, 4, 5, 7200, "CEST"},
      // The local date differs from the UTC one.
      {"XYZ-11", kWinter + 9 * 3600, 2006, 1, 3, 11, 4, 5, 11 * 3600, "XYZ"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.tz << " " << c.t);
    // Must be in place before the conversion below, and lasts for this row only.
    ScopedTz tz(c.tz);
    const LocalTime local = ToLocalTime(c.t);
    // tm_year counts from 1900 and tm_mon from 0.
    EXPECT_EQ(local.fields.tm_year + 1900, c.year);
    EXPECT_EQ(local.fields.tm_mon + 1, c.month);
    EXPECT_EQ(local.fields.tm_mday, c.day);
    EXPECT_EQ(local.fields.tm_hour, c.hour);
    EXPECT_EQ(local.fields.tm_min, c.minute);
    EXPECT_EQ(local.fields.tm_sec, c.second);
    EXPECT_EQ(local.utc_offset_seconds, c.offset);
    EXPECT_EQ(local.zone, c.zone);
  }
}

}  // namespace
}  // namespace kavo::platform
