#include <time.h>

#include <string_view>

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
  // The runtime's own name of the zone in effect: TZ's names as TZ gives
  // them ("KVT" of "KVT-05:30"), else the system's, both read by _tzset
  // (which localtime_s runs on its first call). Only a name of one word
  // names it: the system's names are long forms ("W. Europe Standard
  // Time"), whose blanks would split the field that holds the name.
  const char* name = _tzname[local.fields.tm_isdst > 0 ? 1 : 0];
  if (name != nullptr) {
    std::string_view word(name);
    if (!word.empty() && word.find_first_of(" \t") == std::string_view::npos) {
      local.zone = word;
    }
  }
  return local;
}

}  // namespace kavo::platform
