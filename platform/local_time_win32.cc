#include <time.h>

#include "platform/local_time.h"

namespace kavo::platform {

LocalTime ToLocalTime(std::time_t t) {
  LocalTime local;
  // localtime_s fills the caller's struct, so concurrent calls do not share
  // the C library's static result as std::localtime would.
  if (localtime_s(&local.fields, &t) != 0) return LocalTime{};
  // Read back as if they were UTC, the local fields give the moment shifted
  // by the offset in effect then. _mkgmtime normalises its argument, hence
  // the copy.
  std::tm as_utc = local.fields;
  const std::time_t shifted = _mkgmtime(&as_utc);
  if (shifted != static_cast<std::time_t>(-1)) {
    local.utc_offset_seconds = static_cast<long>(shifted - t);
  }
  return local;
}

}  // namespace kavo::platform
