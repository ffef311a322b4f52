// Local time of a moment under the process's time zone.
#ifndef KAVO_PLATFORM_LOCAL_TIME_H_
#define KAVO_PLATFORM_LOCAL_TIME_H_

#include <ctime>
#include <string>

namespace kavo::platform {

struct LocalTime {
  // Year, month, day, hour, minute, second and so on, as std::localtime
  // fills them.
  std::tm fields{};
  // Seconds east of UTC in effect at that moment, daylight saving included.
  long utc_offset_seconds = 0;
  // The zone's abbreviation at that moment ("CET", "CEST"); empty where the
  // system gives none. Windows names its zones only in long form ("W.
  // Europe Standard Time"), so there it is always empty.
  std::string zone;
};

// The local time of `t` under the process's time zone: the TZ variable where
// the system honours it (read anew after tzset()), else the system's
// setting. A moment the system cannot convert gives all fields zero.
// Thread-safe.
LocalTime ToLocalTime(std::time_t t);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_LOCAL_TIME_H_
