/*
 * Takes the fields, offset and abbreviation from one localtime_r call, which fills the caller's
 * struct rather than shared static storage.
 */
#include <time.h>

#include "platform/local_time.h"

namespace kavo::platform {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime local;
  if (localtime_r(&t, &local.fields) == nullptr) return LocalTime{};
  local.utc_offset_seconds = local.fields.tm_gmtoff;
  if (local.fields.tm_zone != nullptr) local.zone = local.fields.tm_zone;
  return local;
}

}  // namespace kavo::platform
