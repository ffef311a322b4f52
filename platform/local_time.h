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
  // system gives none. On Windows it is the C runtime's name of the zone,
  // which is TZ's own name where TZ is set ("KVT" of "KVT-05:30"); the
  // system's own zones have only long names ("W. Europe Standard Time"),
  // which leave it empty.
  std::string zone;
};

// The local time of `t` under the process's time zone: the TZ variable where
// the system honours it (read anew after tzset()), else the system's
// setting. A moment the system cannot convert gives all fields zero.
// Thread-safe.
LocalTime ToLocalTime(std::time_t t);

}  // namespace kavo::platform

#endif  // KAVO_PLATFORM_LOCAL_TIME_H_
