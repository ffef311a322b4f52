/*
 * Clears the process's dumpable flag through prctl on Linux; on other POSIX systems it only
 * returns success.
 */
#include "platform/dumpable.h"

#ifdef __linux__
#include <sys/prctl.h>

#include <cerrno>

#include "platform/posix_error.h"
#endif

namespace kavo::platform {

std::string KeepMemoryPrivate() {
#ifdef __linux__
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return PosixError("prctl PR_SET_DUMPABLE", errno);
  }
#endif
  return "";
}

}  // namespace kavo::platform
